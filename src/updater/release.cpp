// The latest-release answer and version texts.
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "updater/updater.h"

namespace korvat::updater {
namespace {

// Limit on containers open at once, counting the top-level object; deeper input is refused.
constexpr int MAX_DEPTH = 128;

// Reads the top-level object's three members without building the rest of the document.
class LatestReleaseReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value("null"); }
  bool boolean(bool b) override { return value(fmt::format("boolean `{}`", b)); }
  // Negative numbers arrive here and non-negative ones in number_unsigned, so a negative
  // size_bytes is refused. A number too large for u64 arrives as a float and fails the type check.
  bool number_integer(number_integer_t n) override {
    if (depth_ == 1 && member_ == Member::Size)
      return fail(fmt::format("invalid value: integer `{}`, expected u64", n));
    return value(fmt::format("integer `{}`", n));
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (depth_ == 1 && member_ == Member::Size) {
      release_.size_bytes = n;
      return take();
    }
    return value(fmt::format("integer `{}`", n));
  }
  bool number_float(number_float_t, const string_t& text) override {
    return value(fmt::format("floating point `{}`", text));
  }
  bool string(string_t& s) override {
    if (depth_ == 1 && (member_ == Member::Version || member_ == Member::DownloadUrl)) {
      (member_ == Member::Version ? release_.version : release_.download_url) = std::move(s);
      return take();
    }
    return value(fmt::format("string \"{}\"", s));
  }
  bool binary(binary_t&) override { return value("bytes"); }
  // The top-level object opens at depth 0 with member_ still Other. Any object given as the value
  // of one of the three members is a type error.
  bool start_object(std::size_t) override {
    if (depth_ == 1 && member_ != Member::Other) return fail(type_error("map"));
    if (++depth_ > MAX_DEPTH) return fail(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
    return true;
  }
  // Only top-level keys are recorded. Every one of them, ignored or not, counts for duplicates, so
  // {"a":1,"a":2} is refused.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (!keys_.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    member_ = k == "version" ? Member::Version
              : k == "download_url" ? Member::DownloadUrl
              : k == "size_bytes" ? Member::Size
                                  : Member::Other;
    return true;
  }
  // Closing the top-level object brings depth_ back to 0 and marks the document complete.
  bool end_object() override {
    --depth_;
    if (depth_ == 0) done_ = true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("invalid type: sequence, expected struct LatestRelease");
    if (depth_ == 1 && member_ != Member::Other) return fail(type_error("sequence"));
    if (++depth_ > MAX_DEPTH) return fail(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Keeps any earlier text, so a failure raised by a callback is not replaced; returning false
  // stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  // The earliest specific error wins. Otherwise the whole input must have parsed and closed the
  // top-level object, and all three members must have appeared.
  Result<LatestRelease> finish(bool parsed) {
    if (!error_.empty()) return make_error(error_);
    if (!parsed || !done_) return make_error("invalid JSON");
    for (std::string_view name : {"version", "download_url", "size_bytes"})
      if (!keys_.contains(std::string(name))) return make_error(fmt::format("missing field `{}`", name));
    return release_;
  }

 private:
  enum class Member { Version, DownloadUrl, Size, Other };

  // A scalar: fine inside ignored members, wrong where one of ours expected another type.
  bool value(const std::string& what) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected struct LatestRelease", what));
    if (depth_ == 1 && member_ != Member::Other) return fail(type_error(what));
    return true;
  }
  bool take() {
    member_ = Member::Other;
    return true;
  }
  std::string type_error(const std::string& what) const {
    return fmt::format("invalid type: {}, expected {}", what, member_ == Member::Size ? "u64" : "a string");
  }
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Containers open now; 1 means inside the top-level object, where member_ applies.
  int depth_ = 0;
  bool done_ = false;
  Member member_ = Member::Other;
  // Every top-level key seen, for the duplicate and missing-field checks.
  std::set<std::string> keys_;
  LatestRelease release_;
  std::string error_;
};

}  // namespace

// Accepts digits with one optional leading '+' and no other sign or space; "+" and "" give
// nullopt.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: 18446744073709551615 is accepted, and one more is refused instead
    // of wrapping.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Version> parse_version(std::string_view text) {
  text = trim_white_space(text);
  std::array<std::uint64_t, 3> parts{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (count == parts.size()) return std::nullopt;  // a fourth piece, even an empty one
    auto piece = parse_unsigned_decimal(text.substr(0, dot));
    if (!piece) return std::nullopt;
    parts[count++] = *piece;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

Result<LatestRelease> parse_latest_release(std::string_view body) {
  LatestReleaseReader reader;
  bool parsed = false;
  try {
    // Strict mode makes any input after the top-level value an error; exceptions the library still
    // throws become error results.
    parsed = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return make_error(e.what());
  }
  return reader.finish(parsed);
}

}  // namespace korvat::updater
