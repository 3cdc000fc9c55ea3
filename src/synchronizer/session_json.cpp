/*
 * Reads and writes session.json. For reading, the text goes through nlohmann's SAX parser by way
 * of CountingIterator, which moves a cursor that TreeBuilder shares, so each Node it builds
 * carries the offset where it ended. Decoder then walks that tree into a SessionMetadataFile and
 * turns offsets into line and column numbers in its errors. For writing, session_file_text drives
 * PrettyWriter in a fixed key order, and floats are formatted by json_f32_text. write_session_file
 * feeds the text to a DurableFile in chunks, and save_session_file creates the file, writes it and
 * then commits it.
 */
#include "synchronizer/session_json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file_system.h"
#include "platform/os_error.h"

namespace korvat::synchronizer {

using recorder::GameKind;
using recorder::Lap;
using recorder::SessionInfo;
using recorder::SessionType;
using recorder::UtcTime;

namespace {

// Non-finite floats have no JSON number form, so write_f32 writes them as these strings and
// Decoder::f32 accepts the same three strings back.
constexpr std::string_view NAN_TEXT = "NaN";
constexpr std::string_view INF_TEXT = "Infinity";
constexpr std::string_view NEG_INF_TEXT = "-Infinity";

// A name's index is its GameKind value: game() casts the index to GameKind and session_game_text
// indexes back, so the order must follow the enum.
constexpr std::array<std::string_view, 8> GAME_NAMES = {
    "AMS2", "iRacing", "Assetto Corsa", "Assetto Corsa Competizione", "Assetto Corsa Evo",
    "F1 25", "F1 26", "RaceRoom"};
// A name's index is its SessionType value. session_type() never matches the last entry
// ("unknown"), so that text reaches its Unknown fallback instead.
constexpr std::array<std::string_view, 7> SESSION_TYPE_NAMES = {
    "practice", "test", "qualify", "formation", "race", "time_attack", "unknown"};

// ---------------------------------------------------------------------------------------------
// Reading. nlohmann's SAX events build a small tree that keeps every member (so a repeated key
// is seen), the kind of every number and the text offset of every value for the messages.

struct Node {
  // Int and Uint stay apart because nlohmann reports signed and unsigned integers through separate
  // events, and u32 checks range differently for each.
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
  // Used by both arrays and objects, so the elements of an array and the values of an object's
  // members are read the same way.
  std::vector<Node> items;             // array elements or member values
  std::vector<std::string> keys;       // member keys, parallel to items
  // Error messages point here when a key is repeated.
  std::vector<std::size_t> key_ends;   // offset after each key
  // Set from the shared cursor when the value's event fires. Decoder reports errors about this
  // value at this offset.
  std::size_t end = 0;                 // offset after the value
};

// Input iterator that tells the handler how far the lexer has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The begin and end iterators share one cursor. Only p_ is compared, so the end iterator
  // compares equal once the position reaches it.
  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  // Every advance publishes the new position, which is how TreeBuilder::offset knows how far the
  // lexer has consumed.
  CountingIterator& operator++() {
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// Keeps a stack of the containers still open. scalar() attaches each finished value to the
// innermost open container, or makes it the root when none is open. Returning false from any
// handler stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const char* begin, const char** cursor) : begin_(begin), cursor_(cursor) {}

  bool null() override { return scalar(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = v;
    return scalar(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Int;
    n.integer = v;
    return scalar(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Uint;
    n.unsigned_integer = v;
    return scalar(std::move(n));
  }
  // The number's source text is dropped, and only the double is kept.
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.floating = v;
    return scalar(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return scalar(std::move(n));
  }
  // Binary values only occur in binary input formats. This is a located failure, so the message
  // gets a line and column.
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  // The key is recorded now and its value arrives later through scalar(). Each key is followed by
  // exactly one value, which keeps keys, key_ends and items parallel.
  bool key(string_t& k) override {
    Node& top = stack_.back();
    top.keys.push_back(std::move(k));
    top.key_ends.push_back(offset());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  // Not located: nlohmann's message already names the position, so parse_session_json returns it
  // as it is, with no second line and column added.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann's text already names the line and column; drop its "[json.exception...] " tag.
    std::string what = ex.what();
    if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json."))
      what.erase(0, pos + 2);
    error_ = std::move(what);
    return false;
  }

  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - begin_); }
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }
  bool has_root() const { return has_root_; }
  bool located() const { return located_; }
  Node& root() { return root_; }

 private:
  // Records the current offset and marks the error as located, so the caller adds the line and
  // column.
  bool fail(std::string message) {
    error_ = std::move(message);
    error_offset_ = offset();
    located_ = true;
    return false;
  }
  bool open(Node::Kind kind) {
    // The stack holds only open containers. With a limit of 128, opening the 129th nested array or
    // object fails.
    if (stack_.size() >= SESSION_JSON_MAX_DEPTH) return fail("recursion limit exceeded");
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }
  // Pops the finished container and attaches it like a scalar, so its end is the offset of its
  // closing bracket.
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return scalar(std::move(n));
  }
  // The parse is strict (see parse_session_json), so a second top-level value never reaches the
  // root branch.
  bool scalar(Node n) {
    n.end = offset();
    if (stack_.empty()) {
      root_ = std::move(n);
      has_root_ = true;
    } else {
      stack_.back().items.push_back(std::move(n));
    }
    return true;
  }

  const char* begin_;
  const char** cursor_;
  std::vector<Node> stack_;
  Node root_;
  bool has_root_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
  bool located_ = false;
};

// Keeps the text only to turn offsets into positions. Each method returns the first error it
// meets, and the rest of the input is then not checked.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  Error at(std::string_view message, std::size_t offset) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return make_error(fmt::format("{} at line {} column {}", message, line, column));
  }

  // String values are shown JSON-escaped through nlohmann's dump, so control characters stay
  // readable in the message.
  static std::string describe(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Null: return "null";
      case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
      case Node::Kind::Int: return fmt::format("integer `{}`", n.integer);
      case Node::Kind::Uint: return fmt::format("integer `{}`", n.unsigned_integer);
      case Node::Kind::Float: return fmt::format("floating point `{}`", n.floating);
      case Node::Kind::String: return fmt::format("string {}", nlohmann::json(n.text).dump());
      case Node::Kind::Array: return "sequence";
      case Node::Kind::Object: return "map";
    }
    return "value";
  }

  // The error points to the end of the value that has the wrong kind.
  Error wrong_type(const Node& n, std::string_view expected) const {
    return at(fmt::format("invalid type: {}, expected {}", describe(n), expected), n.end);
  }

  // The member nodes of a record, from its object form (keys once each, others skipped) or
  // its positional array form (exactly N values).
  template <std::size_t N>
  Result<std::array<const Node*, N>> fields(const Node& n, std::string_view record,
                                            const std::array<std::string_view, N>& names) const {
    // The array form maps elements by position to names, so their order must match `names`.
    std::array<const Node*, N> out{};
    if (n.kind == Node::Kind::Array) {
      if (n.items.size() != N)
        return at(fmt::format("invalid length {}, expected {} with {} elements", n.items.size(),
                              record, N),
                  n.end);
      for (std::size_t i = 0; i < N; ++i) out[i] = &n.items[i];
      return out;
    }
    if (n.kind != Node::Kind::Object) return wrong_type(n, record);
    // Keys not in `names` are ignored. A second occurrence of a known key fails at that key's end.
    // For example, {"session":…,"x":…,"session":…} fails at the second "session".
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      for (std::size_t i = 0; i < N; ++i) {
        if (n.keys[k] != names[i]) continue;
        if (out[i]) return at(fmt::format("duplicate field `{}`", names[i]), n.key_ends[k]);
        out[i] = &n.items[k];
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!out[i]) return at(fmt::format("missing field `{}`", names[i]), n.end);
    return out;
  }

  Result<std::string> text(const Node& n) const {
    if (n.kind != Node::Kind::String) return wrong_type(n, "a string");
    return n.text;
  }

  Result<bool> boolean(const Node& n) const {
    if (n.kind != Node::Kind::Bool) return wrong_type(n, "a boolean");
    return n.boolean;
  }

  // Floats are rejected even when they hold a whole number, so 7.0 is not a u32. Uint values above
  // 4294967295 and negative Int values give a value error.
  Result<std::uint32_t> u32(const Node& n) const {
    if (n.kind == Node::Kind::Uint) {
      if (n.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
        return at(fmt::format("invalid value: integer `{}`, expected u32", n.unsigned_integer),
                  n.end);
      return static_cast<std::uint32_t>(n.unsigned_integer);
    }
    if (n.kind == Node::Kind::Int) {
      if (n.integer < 0)
        return at(fmt::format("invalid value: integer `{}`, expected u32", n.integer), n.end);
      return static_cast<std::uint32_t>(n.integer);
    }
    return wrong_type(n, "u32");
  }

  // Integers and doubles are narrowed to float and may round: 16777217 reads as 16777216. Among
  // strings, only the three non-finite texts are accepted.
  Result<float> f32(const Node& n) const {
    switch (n.kind) {
      case Node::Kind::Uint: return static_cast<float>(n.unsigned_integer);
      case Node::Kind::Int: return static_cast<float>(n.integer);
      case Node::Kind::Float: return static_cast<float>(n.floating);
      case Node::Kind::String:
        if (n.text == NAN_TEXT) return std::numeric_limits<float>::quiet_NaN();
        if (n.text == INF_TEXT) return std::numeric_limits<float>::infinity();
        if (n.text == NEG_INF_TEXT) return -std::numeric_limits<float>::infinity();
        break;
      default: break;
    }
    return wrong_type(n, "f32");
  }

  // An enumeration: its name as a string, or an object with the name as its only key and null
  // as its value.
  Result<std::string> variant_name(const Node& n, std::string_view what) const {
    // The name is not checked here. game() and session_type() map unknown names to their Unknown
    // values instead of failing.
    if (n.kind == Node::Kind::String) return n.text;
    if (n.kind == Node::Kind::Object) {
      if (n.keys.size() != 1)
        return at(fmt::format("invalid value: map, expected map with a single key"), n.end);
      // The single member's value must be null, as in {"Race": null}.
      if (n.items[0].kind != Node::Kind::Null) return wrong_type(n.items[0], "unit variant");
      return n.keys[0];
    }
    return wrong_type(n, what);
  }

  // An unknown game name reads as GameKind::Unknown rather than as an error.
  Result<GameKind> game(const Node& n) const {
    auto name = variant_name(n, "enum GameKind");
    if (!name) return name.take_error();
    for (std::size_t i = 0; i < GAME_NAMES.size(); ++i)
      if (*name == GAME_NAMES[i]) return static_cast<GameKind>(i);
    return GameKind::Unknown;
  }

  Result<SessionType> session_type(const Node& n) const {
    auto name = variant_name(n, "enum SessionType");
    if (!name) return name.take_error();
    // The loop stops before the final "unknown" entry. "TimeAttack" is accepted as a second
    // spelling of time_attack, and any other name gives Unknown.
    for (std::size_t i = 0; i + 1 < SESSION_TYPE_NAMES.size(); ++i)
      if (*name == SESSION_TYPE_NAMES[i]) return static_cast<SessionType>(i);
    if (*name == "TimeAttack") return SessionType::TimeAttack;
    return SessionType::Unknown;
  }

  // Errors from parse_rfc3339 are given the position of the string's end.
  Result<UtcTime> time(const Node& n) const {
    if (n.kind != Node::Kind::String) return wrong_type(n, "an RFC 3339 formatted date and time string");
    auto t = parse_rfc3339(n.text);
    if (!t) return at(t.error().message, n.end);
    return *t;
  }

  // Each element goes through f32. The first bad element ends the read with its own error.
  Result<std::vector<float>> floats(const Node& n) const {
    if (n.kind != Node::Kind::Array) return wrong_type(n, "a sequence");
    std::vector<float> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      auto v = f32(item);
      if (!v) return v.take_error();
      out.push_back(*v);
    }
    return out;
  }

  Result<std::array<std::string, 4>> four_texts(const Node& n) const {
    if (n.kind != Node::Kind::Array) return wrong_type(n, "an array of length 4");
    if (n.items.size() != 4)
      return at(fmt::format("invalid length {}, expected an array of length 4", n.items.size()),
                n.end);
    std::array<std::string, 4> out;
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = text(n.items[i]);
      if (!v) return v.take_error();
      out[i] = std::move(*v);
    }
    return out;
  }

  // The order of `names` sets the indexes m[0] to m[9] used below, and fields() uses it for the
  // array form.
  Result<SessionInfo> session(const Node& n) const {
    static constexpr std::array<std::string_view, 10> names = {
        "game",  "start_time_utc",  "car",          "car_class",     "session_type",
        "track", "track_variation", "track_length", "fuel_capacity", "tyre_compounds"};
    auto f = fields(n, "struct SessionInfo", names);
    if (!f) return f.take_error();
    const auto& m = *f;
    SessionInfo info;
// Evaluates the expression once, returns its error early, and otherwise moves the value into the
// field. It stays defined until the end of file().
#define KORVAT_TAKE(field, expr)            \
  {                                         \
    auto v = (expr);                        \
    if (!v) return v.take_error();          \
    field = std::move(*v);                  \
  }
    KORVAT_TAKE(info.game, game(*m[0]));
    KORVAT_TAKE(info.start_time_utc, time(*m[1]));
    KORVAT_TAKE(info.car, text(*m[2]));
    KORVAT_TAKE(info.car_class, text(*m[3]));
    KORVAT_TAKE(info.session_type, session_type(*m[4]));
    KORVAT_TAKE(info.track, text(*m[5]));
    KORVAT_TAKE(info.track_variation, text(*m[6]));
    KORVAT_TAKE(info.track_length, f32(*m[7]));
    KORVAT_TAKE(info.fuel_capacity, f32(*m[8]));
    KORVAT_TAKE(info.tyre_compounds, four_texts(*m[9]));
    return info;
  }

  Result<Lap> lap(const Node& n) const {
    static constexpr std::array<std::string_view, 4> names = {"number", "valid", "sector_times",
                                                              "time"};
    auto f = fields(n, "struct Lap", names);
    if (!f) return f.take_error();
    const auto& m = *f;
    Lap lap;
    KORVAT_TAKE(lap.number, u32(*m[0]));
    KORVAT_TAKE(lap.valid, boolean(*m[1]));
    KORVAT_TAKE(lap.sector_times, floats(*m[2]));
    KORVAT_TAKE(lap.time, f32(*m[3]));
    return lap;
  }

  // The entry's optional "file": once at most, a lap file name of the entry's own number.
  Result<std::optional<std::string>> lap_file(const Node& n, std::uint32_t number) const {
    std::optional<std::string> out;
    if (n.kind != Node::Kind::Object) return out;
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      if (n.keys[k] != "file") continue;
      if (out) return at("duplicate field `file`", n.key_ends[k]);
      const Node& v = n.items[k];
      if (v.kind != Node::Kind::String || !is_lap_file_name(v.text, number))
        return wrong_type(v, fmt::format("the file name of lap {}", number));
      out = v.text;
    }
    return out;
  }

  // Every session is read before any lap, and each lap is read before its "file".
  Result<SessionMetadataFile> file(const Node& n) const {
    static constexpr std::array<std::string_view, 2> names = {"session", "laps"};
    auto f = fields(n, "struct SessionMetadataFile", names);
    if (!f) return f.take_error();
    const auto& m = *f;
    SessionMetadataFile out;
    KORVAT_TAKE(out.session, session(*m[0]));
    const Node& laps = *m[1];
    if (laps.kind != Node::Kind::Array) return wrong_type(laps, "a sequence");
    out.laps.reserve(laps.items.size());
    for (const Node& item : laps.items) {
      auto l = lap(item);
      if (!l) return l.take_error();
      auto name = lap_file(item, l->number);
      if (!name) return name.take_error();
      // Only names that differ from the default are kept. "lap_7.parquet" for lap 7 leaves
      // lap_files empty, so a rewrite omits "file". "lap_7-2.parquet" is kept.
      if (*name && **name != lap_file_name(l->number)) out.lap_files[l->number] = std::move(**name);
      out.laps.push_back(std::move(*l));
    }
#undef KORVAT_TAKE
    return out;
  }

 private:
  std::string_view text_;
};

// ---------------------------------------------------------------------------------------------
// Writing.

void append_json_string(std::string& out, std::string_view raw) {
  // The input is made valid UTF-8 first, so bytes of 0x80 and above can be copied unescaped and
  // the output stays valid JSON text.
  std::string valid = recorder::to_valid_utf8(raw);
  out.push_back('"');
  for (char ch : valid) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Calls must alternate: item() and then exactly one value (string, raw, or open … close). first_
// tracks whether the current container still has no element, which decides the comma and newline.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  // first_ is set so that the new container's first item gets no comma.
  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  // An empty container closes on its own line as "{}" or "[]". first_ is then false, so the
  // parent's next item is preceded by a comma.
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out_.push_back('\n');
      indent();
    }
    out_.push_back(bracket);
    first_ = false;
  }
  // Starts an element of an array, or a member when `key` is given.
  void item(std::string_view key = {}) {
    if (!first_) out_.push_back(',');
    out_.push_back('\n');
    indent();
    if (!key.empty()) {
      append_json_string(out_, key);
      out_ += ": ";
    }
    first_ = true;
  }
  void raw(std::string_view text) {
    out_ += text;
    first_ = false;
  }
  void string(std::string_view text) {
    append_json_string(out_, text);
    first_ = false;
  }

 private:
  // Two spaces per nesting level.
  void indent() { out_.append(static_cast<std::size_t>(depth_) * 2, ' '); }
  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

// Finite values are written as bare JSON numbers and non-finite ones as quoted strings.
void write_f32(PrettyWriter& w, float v) {
  if (std::isfinite(v)) {
    w.raw(json_f32_text(v));
  } else {
    w.string(json_f32_text(v));
  }
}

}  // namespace

// std::to_chars in scientific form with no precision gives the shortest text that reads back as
// the same float. Its digits are then laid out again. For example, 1234.5f comes out as
// "1.2345e+03", giving digits "12345", exponent 3 and output "1234.5". 100.0f gives "1e+02", which
// becomes "100.0".
std::string json_f32_text(float value) {
  if (std::isnan(value)) return std::string(NAN_TEXT);
  if (std::isinf(value)) return std::string(value > 0 ? INF_TEXT : NEG_INF_TEXT);
  // Zero is handled apart so that negative zero keeps its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  // The '+' is removed first because from_chars does not accept a leading plus.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // Plain form for exponents -6 to 12. Outside that, 1e13f is written as "1e+13" and 1.5e-7f as
  // "1.5e-7".
  if (exponent >= -6 && exponent <= 12) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // Exponent -4 needs 3 leading zeros: 0.00025f gives "0." + "000" + "25".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return out;
}

// Values past the table are written as "Unknown". game() reads that back as GameKind::Unknown,
// since it matches no name in the table.
std::string_view session_game_text(GameKind game) {
  auto i = static_cast<std::size_t>(game);
  return i < GAME_NAMES.size() ? GAME_NAMES[i] : std::string_view("Unknown");
}

// floor to days also works for times before the epoch: one nanosecond before midnight is written
// as the previous day at 23:59:59.999999999.
Result<std::string> rfc3339_text(UtcTime time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // Only years 0 to 9999 fit the four-digit field of RFC 3339.
  if (y < 0 || y > 9999) return make_error(fmt::format("year {} cannot be written in RFC 3339", y));
  const auto in_day = time - day;
  const auto secs = duration_cast<seconds>(in_day).count();
  const auto nanos = (in_day - seconds(secs)).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y,
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60,
                                secs % 60);
  if (nanos != 0) {
    // 500 ms gives nanos 500000000, which is trimmed to ".5".
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return make_error(fmt::format("input is not an RFC 3339 date and time: {}", s));
  };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // num() checks its own bounds, and s.size() < 19 is tested before any direct s[i] read.
  // Short-circuit order keeps every index in range.
  if (!num(0, 4, y) || s.size() < 19 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the value is truncated to nanoseconds.
      // ".25" gives nanos 25, which is scaled up to 250000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The pos + 3 >= s.size() check comes before s[pos + 3] is read. Only the ±HH:MM form is
    // accepted.
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    // A "+02:00" offset gives 120 minutes, and 7200 s is subtracted to reach UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() rejects days a month lacks, including February 29 in common years. sec > 59 rejects a
  // leap second of 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  const std::int64_t day_count = sys_days(ymd).time_since_epoch().count();
  const std::int64_t total_secs =
      day_count * 86400 + h * 3600 + mi * 60 + sec - std::int64_t{offset_minutes} * 60;
  // UtcTime counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The margin of 1 s leaves room for the added nanos (below 1e9), so the multiplication and the
  // sum stay within int64.
  if (total_secs > limit || total_secs < -limit)
    return make_error(fmt::format("date and time out of range: {}", s));
  return UtcTime(nanoseconds(total_secs * 1'000'000'000 + nanos));
}

// Parsing is strict, so text after the root value is an error. Comments are not accepted.
Result<SessionMetadataFile> parse_session_json(std::string_view text) {
  Decoder decoder(text);
  if (text.starts_with("\xEF\xBB\xBF")) return decoder.at("expected value", 1);
  const char* cursor = text.data();
  TreeBuilder builder(text.data(), &cursor);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &cursor),
                                   CountingIterator(text.data() + text.size(), &cursor), &builder,
                                   nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Exceptions carry no position, so their text is returned as it is.
    return make_error(e.what());
  }
  if (!ok) {
    if (builder.located()) return decoder.at(builder.error(), builder.error_offset());
    return make_error(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  // Success without a root is reported at the end of the text, as an input that ended before any
  // value.
  if (!builder.has_root()) return decoder.at("EOF while parsing a value", text.size());
  return decoder.file(builder.root());
}

std::string lap_file_name(std::uint32_t number, std::uint32_t copy) {
  // Copies 0 and 1 both give the plain name. Lap 7, copy 3 gives "lap_7-3.parquet".
  if (copy <= 1) return fmt::format("lap_{}.{}", number, "parquet");
  return fmt::format("lap_{}-{}.{}", number, copy, "parquet");
}

bool is_lap_file_name(std::string_view name, std::uint32_t number) {
  const std::string stem = fmt::format("lap_{}", number);
  constexpr std::string_view extension = ".parquet";
  if (!name.starts_with(stem) || !name.ends_with(extension)) return false;
  std::string_view copy = name.substr(stem.size(), name.size() - stem.size() - extension.size());
  if (copy.empty()) return true;
  // The copy must be "-" and then 1 to 10 digits with no leading zero, so the value fits in uint64
  // without overflow. For lap 7, "lap_70.parquet" leaves copy "0" and fails. "lap_7-02.parquet"
  // also fails.
  if (copy.size() < 2 || copy.size() > 11 || copy[0] != '-' || copy[1] == '0') return false;
  copy.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : copy) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // "-1" is rejected because copy 1 is written as the plain name.
  return value >= 2 && value <= std::numeric_limits<std::uint32_t>::max();
}

// Laps not in lap_files use the default name.
std::string stored_lap_file(const SessionMetadataFile& record, std::uint32_t number) {
  if (auto it = record.lap_files.find(number); it != record.lap_files.end()) return it->second;
  return lap_file_name(number);
}

Result<std::optional<SessionMetadataFile>> read_session_file_if_present(
    const std::filesystem::path& path) {
  std::ifstream in(platform::system_path(path), std::ios::binary);
  if (!in) {
    // errno is read at once, before any other call can change it.
    const int code = errno;  // the C runtime's open reports through errno
    // Only a missing file counts as absent. Every other open failure is an error.
    if (std::error_code(code, std::generic_category()) == std::errc::no_such_file_or_directory)
      return std::optional<SessionMetadataFile>();
    return make_error(platform::errno_text(code));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole file is read as bytes. Only a hard stream failure (bad) counts as a read error, and
  // reaching end of file does not.
  if (in.bad()) return make_error(platform::errno_text(errno));
  auto record = parse_session_json(text);
  if (!record) return record.take_error();
  return std::optional<SessionMetadataFile>(std::move(*record));
}

Result<SessionMetadataFile> read_session_file(const std::filesystem::path& path) {
  auto record = read_session_file_if_present(path);
  if (!record) return record.take_error();
  // A missing file becomes the OS text for "no such file or directory", matching a failed open.
  if (!*record)
    return make_error(platform::errno_text(static_cast<int>(std::errc::no_such_file_or_directory)));
  return std::move(**record);
}

Result<std::string> session_file_text(const SessionMetadataFile& record) {
  const SessionInfo& s = record.session;
  auto start = rfc3339_text(s.start_time_utc);
  if (!start) return start.take_error();

  std::string out;
  // The reserved size is only an estimate. The string still grows if more is needed.
  out.reserve(512 + record.laps.size() * 160);
  PrettyWriter w(out);
  w.open('{');
  // Keys are written in the order Decoder reads them, so the output also matches the positional
  // order of fields().
  w.item("session");
  w.open('{');
  w.item("game");
  w.string(session_game_text(s.game));
  w.item("start_time_utc");
  w.string(*start);
  w.item("car");
  w.string(s.car);
  w.item("car_class");
  w.string(s.car_class);
  w.item("session_type");
  w.string(recorder::session_type_text(s.session_type));
  w.item("track");
  w.string(s.track);
  w.item("track_variation");
  w.string(s.track_variation);
  w.item("track_length");
  write_f32(w, s.track_length);
  w.item("fuel_capacity");
  write_f32(w, s.fuel_capacity);
  w.item("tyre_compounds");
  w.open('[');
  for (const auto& t : s.tyre_compounds) {
    w.item();
    w.string(t);
  }
  w.close(']');
  w.close('}');
  w.item("laps");
  w.open('[');
  for (const Lap& lap : record.laps) {
    w.item();
    w.open('{');
    w.item("number");
    w.raw(fmt::format("{}", lap.number));
    w.item("valid");
    w.raw(lap.valid ? "true" : "false");
    w.item("sector_times");
    w.open('[');
    for (float t : lap.sector_times) {
      w.item();
      write_f32(w, t);
    }
    w.close(']');
    w.item("time");
    write_f32(w, lap.time);
    // lap_files entries whose number has no lap in `laps` are not written.
    if (auto it = record.lap_files.find(lap.number); it != record.lap_files.end()) {
      w.item("file");
      w.string(it->second);
    }
    w.close('}');
  }
  w.close(']');
  w.close('}');
  return out;
}

// The text is built fully before any write, so a bad start time fails without touching the file.
Status write_session_file(platform::DurableFile& file, const SessionMetadataFile& record) {
  auto text = session_file_text(record);
  if (!text) return text.take_error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Chunks are at most SESSION_WRITE_BUFFER bytes: 20000 bytes go out as 8192, 8192 and 3616.
    // The first failed write is returned.
    const std::size_t n = std::min(rest.size(), SESSION_WRITE_BUFFER);
    if (auto s = file.write(rest.substr(0, n)); !s) return s;
    rest.remove_prefix(n);
  }
  return {};
}

// commit runs only after every chunk is written. A failed write returns before commit.
Status save_session_file(const std::filesystem::path& path, const SessionMetadataFile& record) {
  auto file = platform::DurableFile::create(path);
  if (!file) return file.take_error();
  if (auto s = write_session_file(*file, record); !s) return s;
  return file->commit();
}

}  // namespace korvat::synchronizer
