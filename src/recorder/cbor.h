#pragma once
// Canonical CBOR: an encoder that writes the one canonical form (shortest heads, map entries
// sorted by key length then bytes, floats as 64-bit, one NaN, no negative zero) and a strict
// decoder that accepts nothing else.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvat::recorder::cbor {

// The bit pattern every NaN is written with.
inline constexpr std::uint64_t CANONICAL_NAN_BITS = 0x7FF8000000000000ULL;

// Writes one item into its own buffer. The first error sticks; later calls do nothing.
class Encoder {
 public:
  Encoder() = default;

  // A map of `entries` key/value pairs follows; its entries are put into canonical order
  // when the map is closed, so they may be written in any order.
  void begin_map(std::uint64_t entries);
  void end_map();
  void begin_array(std::uint64_t items);
  void end_array();

  void text(std::string_view value);
  // Written as a 64-bit float equal to the f32.
  void float32(float value);
  void float64(double value);
  void null();

  bool ok() const { return error_.empty(); }
  // The error text, "cbor error at {}: {}", or empty.
  const std::string& error() const { return error_; }
  // The finished item; fails when an error occurred or a container is still open.
  Result<std::vector<std::uint8_t>> finish() &&;

 private:
  struct Container {
    bool is_map = false;
    std::uint64_t expected = 0;  // items (arrays) or entries (maps)
    std::uint64_t written = 0;   // items written so far (a map counts keys and values)
    std::vector<std::size_t> key_starts;
    std::vector<std::size_t> value_starts;
  };

  bool begin_item();
  void end_item();
  void head(std::uint8_t major, std::uint64_t value);
  void fail(std::string_view message);
  void sort_map(const Container& map, std::size_t end);

  std::vector<std::uint8_t> out_;
  std::vector<Container> open_;
  std::vector<std::uint8_t> scratch_;
  bool have_item_ = false;
  std::string error_;
};

enum class Type : std::uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, False, True, Null, Float };

// One decoded item. Texts and byte strings point into the decoded input.
struct Value {
  Type type = Type::Null;
  std::uint64_t number = 0;  // Unsigned: the value; Negative: -1 - value
  double real = 0;
  std::string_view bytes;    // Bytes and Text
  std::vector<Value> items;  // Array
  std::vector<std::pair<Value, Value>> entries;  // Map, in canonical key order

  // The value of the text key `key` in a map, or null.
  const Value* find(std::string_view key) const;
};

struct DecodeLimits {
  std::size_t max_depth = 0;
  std::size_t max_items = 0;
  // Limits that a well-formed item of `size` bytes can never exceed (every item takes at least
  // one byte), with the nesting capped so that hostile input cannot exhaust the stack.
  static DecodeLimits for_input(std::size_t size);
};

// Decodes exactly one canonical item filling all of `input`. Errors read "cbor error at {}: {}".
Result<Value> decode(std::span<const std::uint8_t> input, DecodeLimits limits);
Result<Value> decode(std::span<const std::uint8_t> input);

bool is_valid_utf8(std::string_view text);

}  // namespace korvat::recorder::cbor
