#pragma once
// Strict reading of JSON answer bodies: one value and only white space after it, no key given
// twice in an object, at most 128 levels of nesting, at most MAX_RESPONSE_BODY bytes.
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "korvat_client/http.h"

namespace korvat::korvat_client {

inline constexpr int MAX_JSON_DEPTH = 128;

Result<nlohmann::json> parse_strict_json(std::string_view text);
// The answer's body as JSON; a body cut at the limit fails.
Result<nlohmann::json> read_json_body(const HttpResponse& response);

// Helpers for reading records: an object's members by name, or its values in member order when
// the record was sent as an array. The error texts name the record ("struct {name}").
class RecordReader {
 public:
  // Fails unless `value` is an object or an array of exactly `member_count` values.
  static Result<RecordReader> open(const nlohmann::json& value, std::string_view record_name,
                                   std::size_t member_count);
  // The member at `index` (array form) or named `name` (object form); null when missing.
  const nlohmann::json* member(std::size_t index, std::string_view name) const;

 private:
  const nlohmann::json* value_ = nullptr;
};

// "invalid type: {what}, expected {expected}" texts.
std::string json_type_error(const nlohmann::json& value, std::string_view expected);
Result<std::string> required_string(const RecordReader& r, std::size_t index, std::string_view name);
Result<bool> required_bool(const RecordReader& r, std::size_t index, std::string_view name);
// Missing and null both read as absent.
Result<std::optional<std::string>> optional_string(const RecordReader& r, std::size_t index,
                                                   std::string_view name);

}  // namespace korvat::korvat_client
