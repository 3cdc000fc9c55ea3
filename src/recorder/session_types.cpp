/*
 * Gives text names for the game and session enums, repairs strings from games into valid UTF-8,
 * turns -0.0 into +0.0, and formats f32 values as plain decimals. sanitize_lap_header applies the
 * UTF-8 repair and the zero fix to every text and float of a LapHeader, including the optional
 * car, sim and world record, so that the header can be encoded.
 */
#include "recorder/session_types.h"

#include <charconv>
#include <cmath>

namespace korvat::recorder {

std::string_view game_kind_text(GameKind kind) {
  switch (kind) {
    case GameKind::Ams2: return "AMS2";
    case GameKind::IRacing: return "iRacing";
    case GameKind::AssettoCorsa: return "Assetto Corsa";
    case GameKind::AssettoCorsaCompetizione: return "Assetto Corsa Competizione";
    case GameKind::AssettoCorsaEvo: return "Assetto Corsa Evo";
    case GameKind::F1_25: return "F1 25";
    case GameKind::F1_26: return "F1 26";
    case GameKind::RaceRoom: return "RaceRoom";
    case GameKind::Unknown: return "unknown";
  }
  // This is reached only for a value outside the named enumerators.
  return "unknown";
}

std::string_view session_type_text(SessionType type) {
  switch (type) {
    case SessionType::Practice: return "practice";
    case SessionType::Test: return "test";
    case SessionType::Qualify: return "qualify";
    case SessionType::Formation: return "formation";
    case SessionType::Race: return "race";
    case SessionType::TimeAttack: return "time_attack";
    case SessionType::Unknown: return "unknown";
  }
  return "unknown";
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C2–DF start two-byte sequences, E0–EF three-byte and F0–F4 four-byte; C0, C1 and
    // F5–FF start none. lo and hi narrow the second byte to reject overlong forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4).
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte or a byte that cannot lead a sequence becomes one U+FFFD, and the
    // scan moves on by one byte.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete sequence becomes one replacement character.
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(p + i), len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Only the bytes that were checked are skipped. For E2 82 41, the 41 stops the loop at k = 2,
    // so one U+FFFD is written and 41 is read again as ASCII.
    i += k;
  }
  return out;
}

namespace {
void fix_zero(float& f) {
  // -0.0f compares equal to 0.0f, so only zeros are rewritten, and every zero ends up with a
  // positive sign.
  if (f == 0.0f) f = 0.0f;
}
}  // namespace

void sanitize_lap_header(LapHeader& h) {
  h.track_name = to_valid_utf8(h.track_name);
  h.car_class = to_valid_utf8(h.car_class);
  for (auto& t : h.tyre_compounds) t = to_valid_utf8(t);
  if (h.car) *h.car = to_valid_utf8(*h.car);
  if (h.sim) *h.sim = to_valid_utf8(*h.sim);
  for (float* f : {&h.track_length, &h.fuel_capacity, &h.avg_ambient_temp, &h.avg_track_temp,
                   &h.avg_rain_density, &h.avg_snow_density, &h.avg_wind_speed,
                   &h.avg_wind_dir_x, &h.avg_wind_dir_y})
    fix_zero(*f);
  if (h.world_record) {
    fix_zero(h.world_record->lap_time);
    if (h.world_record->sector_times)
      for (float& f : *h.world_record->sector_times) fix_zero(f);
  }
}

std::string format_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // The fixed format without a precision gives the shortest digits that read back as the same
  // float. 64 bytes hold the longest such text, which is the smallest subnormal written out in
  // full.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace korvat::recorder
