/*
 * Parses answer bodies with nlohmann::json while a parse callback tracks nesting depth and the
 * keys of each open object. It then reads typed values out of the parsed records. read_json_body
 * refuses a cut body before parsing. RecordReader::open checks a record's shape, member() finds a
 * member by position or by name, and the required_ and optional_ helpers turn a member into a
 * value or into an error text built by json_type_error.
 */
#include "korvat_client/json_body.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvat::korvat_client {

using nlohmann::json;

Result<json> parse_strict_json(std::string_view text) {
  // One key set per open object, kept as a stack, so the same key in an inner object does not
  // clash. {"a":{"a":1}} passes, while {"a":1,"a":2} fails with "duplicate field `a`"; only the
  // first duplicate found is reported.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  bool too_deep = false;
  int depth = 0;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        [[fallthrough]];
      case json::parse_event_t::array_start:
        // Arrays and objects both count toward the depth, so 129 nested arrays set too_deep.
        if (++depth > MAX_JSON_DEPTH) too_deep = true;
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        [[fallthrough]];
      case json::parse_event_t::array_end:
        --depth;
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      case json::parse_event_t::value:
        break;
    }
    // Everything is kept, so every object_start is matched by its object_end.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
  // The depth and duplicate checks run only after a parse that succeeded, so a syntax error's text
  // takes precedence over them.
  if (too_deep) return make_error(fmt::format("nesting deeper than {} levels", MAX_JSON_DEPTH));
  if (!duplicate.empty()) return make_error(fmt::format("duplicate field `{}`", duplicate));
  return value;
}

Result<json> read_json_body(const HttpResponse& response) {
  // Checked before parsing, so a body cut at the limit reports the limit instead of a syntax error
  // at the cut.
  if (response.body_too_long)
    return make_error(fmt::format("response body exceeds {} bytes", MAX_RESPONSE_BODY));
  return parse_strict_json(response.body);
}

Result<RecordReader> RecordReader::open(const json& value, std::string_view record_name,
                                        std::size_t member_count) {
  const std::string expected = fmt::format("struct {}", record_name);
  // For an array, the length is checked first: [true,false] read as a one-member record fails with
  // "invalid length 2, expected struct X with 1 elements".
  if (value.is_array() && value.size() != member_count)
    return make_error(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                  expected, member_count));
  if (!value.is_object() && !value.is_array()) return make_error(json_type_error(value, expected));
  RecordReader r;
  // Only a pointer is kept, so the JSON value must outlive the reader.
  r.value_ = &value;
  return r;
}

const json* RecordReader::member(std::size_t index, std::string_view name) const {
  // The array form ignores the name and relies on index being below the member_count that open
  // checked the length against.
  if (value_->is_array()) return &(*value_)[index];
  auto it = value_->find(name);
  return it == value_->end() ? nullptr : &*it;
}

// Builds texts such as "invalid type: integer `5`, expected a string"; a string is shown through
// dump, so it appears quoted.
std::string json_type_error(const json& value, std::string_view expected) {
  std::string what;
  switch (value.type()) {
    case json::value_t::null: what = "null"; break;
    case json::value_t::boolean: what = fmt::format("boolean `{}`", value.get<bool>()); break;
    case json::value_t::string: what = fmt::format("string {}", value.dump()); break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: what = fmt::format("integer `{}`", value.dump()); break;
    case json::value_t::number_float: what = fmt::format("floating point `{}`", value.dump()); break;
    case json::value_t::array: what = "sequence"; break;
    case json::value_t::object: what = "map"; break;
    default: what = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

Result<std::string> required_string(const RecordReader& r, std::size_t index, std::string_view name) {
  const json* m = r.member(index, name);
  if (m == nullptr) return make_error(fmt::format("missing field `{}`", name));
  if (!m->is_string()) return make_error(json_type_error(*m, "a string"));
  return m->get<std::string>();
}

Result<bool> required_bool(const RecordReader& r, std::size_t index, std::string_view name) {
  const json* m = r.member(index, name);
  if (m == nullptr) return make_error(fmt::format("missing field `{}`", name));
  if (!m->is_boolean()) return make_error(json_type_error(*m, "a boolean"));
  return m->get<bool>();
}

Result<std::optional<std::string>> optional_string(const RecordReader& r, std::size_t index,
                                                   std::string_view name) {
  const json* m = r.member(index, name);
  if (m == nullptr || m->is_null()) return std::optional<std::string>{};
  if (!m->is_string()) return make_error(json_type_error(*m, "a string"));
  return std::optional<std::string>(m->get<std::string>());
}

}  // namespace korvat::korvat_client
