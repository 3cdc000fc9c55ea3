/*
 * Parses the session info text of an .ibt file into an IbtSessionInfo and derives the player's
 * car, session types, sector lines and track origin from it. parse_session_info splits the text
 * into lines and feeds each to a Reader. The Reader tracks the current top-level section from
 * header lines, builds list items of drivers, car classes, sessions and sector starts from "-"
 * lines, and flushes open items whenever the section changes and at the end. finish sorts the
 * sector starts and keeps tyre compounds only if any was seen. resolve_player, session_type_for,
 * sector_boundaries and geographic_origin each read only that finished result.
 */
#include "games/iracing/session_info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace korvat::games::iracing {
namespace {

using recorder::SessionType;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strips every repeated c from both ends, so "\"\"x\"" becomes x.
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Tokens separated by Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    CodePoint cp = decode_utf8(text, pos);
    // A byte that does not decode as valid UTF-8 counts as non-space, so it stays inside its
    // token.
    bool space = cp.valid && is_white_space(cp.value);
    if (space && start != std::string_view::npos) {
      // The token ends just before the space that closed it.
      tokens.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += cp.length;
  }
  // The last token has no space after it.
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Lower-cased for a search of ASCII words: the only characters outside ASCII whose lower case
// holds an ASCII letter are KELVIN SIGN (k) and CAPITAL I WITH DOT ABOVE (i + combining dot).
std::string lower_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    CodePoint cp = decode_utf8(text, pos);
    if (cp.valid && cp.value == 0x212A) {
      out += 'k';
    } else if (cp.valid && cp.value == 0x0130) {
      out += "i\xCC\x87";
    } else if (cp.length == 1) {
      char c = text[pos];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      out.append(text.substr(pos, cp.length));
    }
    pos += cp.length;
  }
  return out;
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Only a is lowered, so b must already be lower case: ("INF", "inf") is equal but ("inf", "INF")
// is not.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A float in the usual decimal forms, "inf", "infinity" or "nan" (any case), with an optional
// sign; nothing else, and nothing around it.
template <class F>
std::optional<F> parse_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  // Both signs are taken off here because from_chars rejects a leading "+"; the sign is applied at
  // the end.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    F v = std::numeric_limits<F>::infinity();
    return negative ? -v : v;
  }
  if (iequals_ascii(body, "nan")) return std::numeric_limits<F>::quiet_NaN();
  char first = body.front();
  // Rejects a second sign or any other lead, such as "+-1" or " 1", before from_chars sees it.
  if (!(first >= '0' && first <= '9') && first != '.') return std::nullopt;
  F value{};
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // Trailing characters such as "1.5km" fail, so callers split the value into tokens first.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as (nearly) zero, as strtod decides.
    std::string copy(body);
    if constexpr (std::is_same_v<F, float>)
      value = std::strtof(copy.c_str(), nullptr);
    else
      value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Unsigned decimal, a leading "+" allowed; anything else (a sign, overflow) is 0.
std::uint64_t parse_u64_or_zero(std::string_view text) {
  // "-5", "12abc", an empty string or a value above 2^64-1 all give 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The first token is the number and the second, if any, the unit: "3.5 km" gives 3500 and "2.1 mi"
// gives 3379.6224. "km" is checked first, and any other unit leaves the number unchanged.
std::optional<double> parse_track_length(std::string_view value) {
  auto tokens = split_white_space(value);
  if (tokens.empty()) return std::nullopt;
  auto length = parse_float<double>(tokens[0]);
  if (!length) return std::nullopt;
  if (tokens.size() > 1) {
    std::string unit = lower_for_search(tokens[1]);
    if (contains(unit, "km"))
      *length *= 1000.0;
    else if (contains(unit, "mi"))
      *length *= 1609.344;
  }
  return length;
}

std::optional<YamlSection> header_section(std::string_view trimmed) {
  // Matched against the trimmed line, so indentation does not matter. The first prefix that
  // matches wins, and "LF:" and "LeftFront:" lead to the same section.
  static constexpr std::pair<std::string_view, YamlSection> HEADERS[] = {
      {"WeekendInfo:", YamlSection::WeekendInfo}, {"DriverInfo:", YamlSection::DriverInfo},
      {"Drivers:", YamlSection::Drivers},         {"CarClass:", YamlSection::CarClass},
      {"Sessions:", YamlSection::Sessions},       {"Sectors:", YamlSection::Sectors},
      {"LeftFront:", YamlSection::LeftFront},     {"LF:", YamlSection::LeftFront},
      {"RightFront:", YamlSection::RightFront},   {"RF:", YamlSection::RightFront},
      {"LeftRear:", YamlSection::LeftRear},       {"LR:", YamlSection::LeftRear},
      {"RightRear:", YamlSection::RightRear},     {"RR:", YamlSection::RightRear},
  };
  for (const auto& [prefix, section] : HEADERS)
    if (starts_with(trimmed, prefix)) return section;
  return std::nullopt;
}

// Holds at most one open item of each kind. The tyre slots are, in order, left front, right front,
// left rear and right rear.
struct Reader {
  IbtSessionInfo info;
  YamlSection section = YamlSection::None;
  std::optional<IbtDriver> driver;
  std::optional<IbtCarClass> car_class;
  std::optional<IbtSession> session;
  std::optional<double> sector;
  std::array<std::string, 4> tyres;

  // Called on every section change and in finish, so an item still open is kept rather than lost,
  // and reset so it is not pushed twice.
  void flush_pending() {
    if (driver) info.drivers.push_back(std::move(*driver));
    if (car_class) info.car_classes.push_back(std::move(*car_class));
    if (session) info.sessions.push_back(std::move(*session));
    if (sector) info.sector_starts.push_back(*sector);
    driver.reset();
    car_class.reset();
    session.reset();
    sector.reset();
  }

  // A "-" line closes the pending item of its kind and opens a new one; other lines count only
  // while an item is open.
  template <class T>
  bool open_item(std::optional<T>& pending, std::vector<T>& list, bool dash, T fresh) {
    // For example, "- CarIdx: 1" then "- CarIdx: 2" pushes the first driver and opens the second.
    // Key lines before any dash are ignored.
    if (dash) {
      if (pending) list.push_back(std::move(*pending));
      pending = std::move(fresh);
    }
    return pending.has_value();
  }

  void line(std::string_view raw) {
    // Allows CRLF line ends.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view trimmed = trim_white_space(raw);
    if (trimmed.empty()) return;
    YamlSection next = section;
    if (auto header = header_section(trimmed)) {
      next = *header;
    } else if (trimmed.back() == ':' && trimmed.front() != '-' && !is_indented(raw)) {
      next = YamlSection::None;
    }
    if (next != section) {
      flush_pending();
      section = next;
    }
    // The header line itself also goes through handle. Its key matches no field, so it sets
    // nothing.
    handle(trimmed);
  }

  void handle(std::string_view trimmed) {
    // The dash is read from the trimmed line, and split_yaml_key_value drops it, so "- CarIdx: 3"
    // both opens a driver and sets its index.
    const bool dash = trimmed.front() == '-';
    switch (section) {
      case YamlSection::None:
        return;
      case YamlSection::WeekendInfo:
        return weekend_info(trimmed);
      case YamlSection::DriverInfo:
        return driver_info(trimmed);
      case YamlSection::Drivers: {
        if (!open_item(driver, info.drivers, dash, IbtDriver{})) return;
        auto kv = split_yaml_key_value(trimmed);
        if (!kv) return;
        if (kv->key == "CarIdx") driver->car_idx = parse_u64_or_zero(kv->value);
        else if (kv->key == "CarClassID") driver->car_class_id = parse_u64_or_zero(kv->value);
        else if (kv->key == "CarScreenName") driver->car_screen_name = kv->value;
        return;
      }
      case YamlSection::CarClass: {
        if (!open_item(car_class, info.car_classes, dash, IbtCarClass{})) return;
        auto kv = split_yaml_key_value(trimmed);
        if (!kv) return;
        if (kv->key == "CarClassID") car_class->car_class_id = parse_u64_or_zero(kv->value);
        else if (kv->key == "CarClassName") car_class->car_class_name = kv->value;
        else if (kv->key == "CarClassShortName") car_class->car_class_short_name = kv->value;
        return;
      }
      case YamlSection::Sessions: {
        if (!open_item(session, info.sessions, dash, IbtSession{})) return;
        auto kv = split_yaml_key_value(trimmed);
        if (!kv) return;
        if (kv->key == "SessionNum") session->session_num = parse_u64_or_zero(kv->value);
        else if (kv->key == "SessionType") session->session_type = kv->value;
        return;
      }
      case YamlSection::Sectors: {
        if (!open_item(sector, info.sector_starts, dash, 0.0)) return;
        auto kv = split_yaml_key_value(trimmed);
        // A dash opens a start of 0.0. An unparseable value also gives 0.0, while "nan" stays NaN.
        if (kv && kv->key == "SectorStartPct") sector = parse_float<double>(kv->value).value_or(0.0);
        return;
      }
      case YamlSection::LeftFront:
        return store_tyre_compound(trimmed, tyres[0]);
      case YamlSection::RightFront:
        return store_tyre_compound(trimmed, tyres[1]);
      case YamlSection::LeftRear:
        return store_tyre_compound(trimmed, tyres[2]);
      case YamlSection::RightRear:
        return store_tyre_compound(trimmed, tyres[3]);
    }
  }

  void weekend_info(std::string_view trimmed) {
    auto kv = split_yaml_key_value(trimmed);
    if (!kv) return;
    // Fields that fail to parse become nullopt here, while the fuel capacity below falls back to
    // 0.
    if (kv->key == "TrackLength") info.track_length = parse_track_length(kv->value);
    else if (kv->key == "TrackLatitude") info.track_latitude = parse_leading_number(kv->value);
    else if (kv->key == "TrackLongitude") info.track_longitude = parse_leading_number(kv->value);
    else if (kv->key == "TrackAltitude") info.track_altitude = parse_leading_number(kv->value);
    else if (kv->key == "TrackDisplayName") info.track_name = kv->value;
    else if (kv->key == "TrackConfigName") info.track_config = kv->value;
  }

  void driver_info(std::string_view trimmed) {
    auto kv = split_yaml_key_value(trimmed);
    if (!kv) return;
    if (kv->key == "DriverCarIdx") info.player_car_idx = parse_u64_or_zero(kv->value);
    else if (kv->key == "DriverCarFuelMaxLtr")
      info.fuel_capacity = parse_float<float>(kv->value).value_or(0.0f);
  }

  IbtSessionInfo finish() {
    flush_pending();
    // A total order, so a "nan" start point cannot upset the sort.
    std::sort(info.sector_starts.begin(), info.sector_starts.end(), [](double a, double b) {
      if (std::isnan(a)) return false;
      return std::isnan(b) || a < b;
    });
    // tyre_compounds stays unset unless at least one slot was filled.
    if (std::any_of(tyres.begin(), tyres.end(), [](const std::string& t) { return !t.empty(); }))
      info.tyre_compounds = std::move(tyres);
    return std::move(info);
  }
};

}  // namespace

// Takes the raw line, before trimming.
bool is_indented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::optional<YamlKeyValue> split_yaml_key_value(std::string_view line) {
  if (!line.empty() && line.front() == '-') line.remove_prefix(1);
  line = trim_white_space(line);
  // Splits at the first colon, so a value such as "12:30" keeps its own colons.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = trim_white_space(line.substr(0, colon));
  std::string_view value = trim_white_space(line.substr(colon + 1));
  // Double quotes are stripped before single ones, then white space again: " \"Foo\" " gives Foo.
  value = trim_char(value, '"');
  value = trim_char(value, '\'');
  value = trim_white_space(value);
  return YamlKeyValue{key, value};
}

std::optional<double> parse_leading_number(std::string_view text) {
  auto tokens = split_white_space(text);
  if (tokens.empty()) return std::nullopt;
  return parse_float<double>(tokens[0]);
}

void store_tyre_compound(std::string_view line, std::string& slot) {
  auto kv = split_yaml_key_value(line);
  if (!kv) return;
  // Any of the three keys fills the slot, and the last one seen wins.
  if (kv->key == "TireType" || kv->key == "Compound" || kv->key == "TireCompound")
    slot = std::string(kv->value);
}

IbtSessionInfo parse_session_info(std::string_view text) {
  Reader reader;
  std::size_t pos = 0;
  // Using <= still passes the last line when it has no newline, as well as empty text. A trailing
  // newline adds one empty line, which line() ignores.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    reader.line(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return reader.finish();
}

PlayerCar resolve_player(const IbtSessionInfo& info) {
  // The first driver whose index matches decides. With none, the car stays "Unknown Car" and
  // class_id 0 can still match a class with ID 0.
  PlayerCar out{"Unknown Car", ""};
  std::uint64_t class_id = 0;
  for (const auto& d : info.drivers) {
    if (d.car_idx == info.player_car_idx) {
      out.car = d.car_screen_name;
      class_id = d.car_class_id;
      break;
    }
  }
  out.car_class = "Unknown Class";
  for (const auto& c : info.car_classes) {
    if (c.car_class_id == class_id) {
      // Falls back to the short name, which may itself be empty.
      out.car_class = c.car_class_name.empty() ? c.car_class_short_name : c.car_class_name;
      break;
    }
  }
  return out;
}

SessionType session_type_for(const IbtSessionInfo& info, std::uint64_t session_num) {
  for (const auto& s : info.sessions) {
    // The first session with this number decides. "Lone Qualify" gives Qualify and "Time Trial"
    // gives TimeAttack; an unknown type or a missing session gives Practice.
    if (s.session_num != session_num) continue;
    std::string type = lower_for_search(s.session_type);
    if (contains(type, "race")) return SessionType::Race;
    if (contains(type, "qual")) return SessionType::Qualify;
    if (contains(type, "time")) return SessionType::TimeAttack;
    return SessionType::Practice;
  }
  return SessionType::Practice;
}

std::vector<double> sector_boundaries(const IbtSessionInfo& info) {
  std::vector<double> out;
  for (double s : info.sector_starts)
    if (s > 0.01 && s < 0.99) out.push_back(s);
  return out;
}

std::optional<GeoOrigin> geographic_origin(const IbtSessionInfo& info) {
  // All three coordinates are required; any missing one gives no origin.
  if (!info.track_latitude || !info.track_longitude || !info.track_altitude) return std::nullopt;
  return GeoOrigin{*info.track_latitude, *info.track_longitude, *info.track_altitude};
}

}  // namespace korvat::games::iracing
