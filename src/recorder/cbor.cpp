/*
 * Encodes one CBOR item in its canonical form and decodes input strictly against that same form.
 * The encoder appends heads and payloads to out_, while a stack of open containers counts items
 * against their announced sizes and records where each map key and value starts; closing a map
 * reorders its entries in place. The decoder is a recursive descent with a position cursor, an
 * item counter and depth and item limits. It rejects non-shortest heads, unsorted or duplicate
 * keys, tags, indefinite lengths, short floats, other NaNs and negative zero. Both sides report
 * their first error with its byte offset.
 */
#include "recorder/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace korvat::recorder::cbor {
namespace {

constexpr std::uint8_t MAJOR_UNSIGNED = 0;
constexpr std::uint8_t MAJOR_NEGATIVE = 1;
constexpr std::uint8_t MAJOR_BYTES = 2;
constexpr std::uint8_t MAJOR_TEXT = 3;
constexpr std::uint8_t MAJOR_ARRAY = 4;
constexpr std::uint8_t MAJOR_MAP = 5;
constexpr std::uint8_t MAJOR_TAG = 6;
constexpr std::uint8_t MAJOR_SIMPLE = 7;

constexpr std::uint8_t FLOAT64_HEAD = 0xFB;
constexpr std::uint8_t NULL_BYTE = 0xF6;

// Canonical map order: the shorter encoded key first, equal lengths bytewise.
int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Example: the key "b" encodes in 2 bytes, so it sorts before "aa" at 3 bytes, whatever their
  // letters.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (a.empty()) return 0;
  return std::memcmp(a.data(), b.data(), a.size());
}

}  // namespace

// Walks one sequence at a time: the lead byte gives the length and the first payload bits, and
// each continuation byte must be 10xxxxxx and adds six more bits.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above only code
    // points past U+10FFFF, so they fall to the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte counts toward len, so a sequence cut off by the end of the text fails here.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Example: ED A0 80 builds 0xD800, a surrogate, and E0 80 80 builds 0, which is overlong for
      // three bytes.
      return false;
    }
    p += len;
  }
  return true;
}

// ---- Encoder ----

void Encoder::fail(std::string_view message) {
  // Only the first message is kept, with the output length at that moment as its offset.
  if (error_.empty()) error_ = fmt::format("cbor error at {}: {}", out_.size(), message);
}

// At top level only one item is allowed; inside a container, the count may not pass the announced
// size.
bool Encoder::begin_item() {
  if (!ok()) return false;
  if (open_.empty()) {
    if (have_item_) {
      fail("more than one top-level item");
      return false;
    }
    return true;
  }
  Container& top = open_.back();
  // Keys and values each count in a map, so a map of 2 entries takes 4 items; an even count marks
  // a key start and an odd one a value start.
  std::uint64_t capacity = top.is_map ? top.expected * 2 : top.expected;
  if (top.written >= capacity) {
    fail(top.is_map ? "more entries than the map announced" : "more items than the array announced");
    return false;
  }
  if (top.is_map) {
    (top.written % 2 == 0 ? top.key_starts : top.value_starts).push_back(out_.size());
  }
  return true;
}

// Containers call this only once they are closed, so a nested array or map counts as one item of
// its parent.
void Encoder::end_item() {
  if (open_.empty()) {
    have_item_ = true;
  } else {
    ++open_.back().written;
  }
}

// The major type goes in the top three bits; values below 24 share that byte, and larger ones
// follow marker 24, 25, 26 or 27 in 1, 2, 4 or 8 big-endian bytes. Example: an array of 500 items
// starts 0x99 0x01 0xF4.
void Encoder::head(std::uint8_t major, std::uint64_t value) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (value < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | value));
    return;
  }
  int bytes;
  if (value <= 0xFF) {
    out_.push_back(m | 24);
    bytes = 1;
  } else if (value <= 0xFFFF) {
    out_.push_back(m | 25);
    bytes = 2;
  } else if (value <= 0xFFFFFFFFULL) {
    out_.push_back(m | 26);
    bytes = 4;
  } else {
    out_.push_back(m | 27);
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Encoder::begin_map(std::uint64_t entries) {
  if (!begin_item()) return;
  head(MAJOR_MAP, entries);
  Container c;
  c.is_map = true;
  c.expected = entries;
  open_.push_back(std::move(c));
}

void Encoder::begin_array(std::uint64_t items) {
  if (!begin_item()) return;
  head(MAJOR_ARRAY, items);
  Container c;
  c.expected = items;
  open_.push_back(std::move(c));
}

void Encoder::end_map() {
  if (!ok()) return;
  if (open_.empty() || !open_.back().is_map) return fail("no open map to close");
  const Container& map = open_.back();
  if (map.written != map.expected * 2) return fail("fewer entries than the map announced");
  // The map's bytes end at the current output size, which is where its last value ends.
  sort_map(map, out_.size());
  if (!ok()) return;
  // Popped only after a successful sort, so an error leaves the container open and finish fails.
  open_.pop_back();
  end_item();
}

void Encoder::end_array() {
  if (!ok()) return;
  if (open_.empty() || open_.back().is_map) return fail("no open array to close");
  if (open_.back().written != open_.back().expected) return fail("fewer items than the array announced");
  open_.pop_back();
  end_item();
}

// Nested maps were already sorted when they closed, and sorting only permutes bytes, so the
// recorded offsets of every enclosing map stay valid.
void Encoder::sort_map(const Container& map, std::size_t end) {
  const std::size_t n = map.key_starts.size();
  if (n < 2) return;
  // An entry runs from its key start to the next key start, or to end for the last entry; the key
  // alone runs to its value start.
  auto entry_end = [&](std::size_t i) { return i + 1 < n ? map.key_starts[i + 1] : end; };
  auto key = [&](std::size_t i) {
    return std::span<const std::uint8_t>(out_.data() + map.key_starts[i],
                                         map.value_starts[i] - map.key_starts[i]);
  };
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return compare_keys(key(a), key(b)) < 0; });
  bool in_order = true;
  for (std::size_t i = 0; i < n; ++i) {
    // After sorting, equal keys sit side by side, so comparing neighbours finds every duplicate.
    if (i > 0 && compare_keys(key(order[i - 1]), key(order[i])) == 0) return fail("duplicate map key");
    if (order[i] != i) in_order = false;
  }
  if (in_order) return;
  const std::size_t begin = map.key_starts[0];
  // Entries are gathered in scratch_ first, since copying straight into out_ would overwrite
  // entries not yet moved.
  scratch_.clear();
  for (std::size_t i : order) {
    scratch_.insert(scratch_.end(), out_.begin() + static_cast<std::ptrdiff_t>(map.key_starts[i]),
                    out_.begin() + static_cast<std::ptrdiff_t>(entry_end(i)));
  }
  std::copy(scratch_.begin(), scratch_.end(), out_.begin() + static_cast<std::ptrdiff_t>(begin));
}

void Encoder::text(std::string_view value) {
  if (!begin_item()) return;
  // Checked before the head is written, so text that fails adds no bytes.
  if (!is_valid_utf8(value)) return fail("invalid UTF-8 text");
  head(MAJOR_TEXT, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
  end_item();
}

// Every float converts exactly to double, so the value reads back unchanged.
void Encoder::float32(float value) { float64(static_cast<double>(value)); }

void Encoder::float64(double value) {
  if (!begin_item()) return;
  std::uint64_t bits;
  // Every NaN, whatever its sign or payload, gets the one bit pattern, so equal data gives equal
  // bytes.
  if (std::isnan(value)) {
    bits = CANONICAL_NAN_BITS;
  } else if (value == 0 && std::signbit(value)) {
    return fail("negative zero forbidden");
  } else {
    bits = std::bit_cast<std::uint64_t>(value);
  }
  out_.push_back(FLOAT64_HEAD);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  end_item();
}

void Encoder::null() {
  if (!begin_item()) return;
  out_.push_back(NULL_BYTE);
  end_item();
}

// Needs an rvalue because it moves out_ away; an encoder with no item or with a container still
// open fails with "incomplete item".
Result<std::vector<std::uint8_t>> Encoder::finish() && {
  if (!ok()) return make_error(error_);
  if (!open_.empty() || !have_item_) {
    fail("incomplete item");
    return make_error(error_);
  }
  return std::move(out_);
}

// ---- Decoder ----

const Value* Value::find(std::string_view key) const {
  // Returns the first match; decoded maps hold no duplicate keys, so only one can match there.
  for (const auto& [k, v] : entries) {
    if (k.type == Type::Text && k.bytes == key) return &v;
  }
  return nullptr;
}

// Example: a 10-byte input allows 10 items and depth 10, while a 1000-byte input allows 1000 items
// but depth 32.
DecodeLimits DecodeLimits::for_input(std::size_t size) {
  return DecodeLimits{std::min<std::size_t>(size, 32), size};
}

namespace {

// Holds the state of one decode: the cursor, the items seen so far and the error text.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> input, DecodeLimits limits) : in_(input), limits_(limits) {}

  Result<Value> run() {
    Value v;
    if (!item(v, 0)) return make_error(error_);
    if (pos_ != in_.size()) {
      fail("trailing bytes after the item");
      return make_error(error_);
    }
    return v;
  }

 private:
  bool fail(std::string_view message) {
    error_ = fmt::format("cbor error at {}: {}", pos_, message);
    return false;
  }
  std::size_t remaining() const { return in_.size() - pos_; }

  bool read_be(int bytes, std::uint64_t& out) {
    if (remaining() < static_cast<std::size_t>(bytes)) return fail("unexpected end of input");
    out = 0;
    for (int i = 0; i < bytes; ++i) out = (out << 8) | in_[pos_++];
    return true;
  }

  // The argument of a head of major types 0 to 6, in its shortest form only.
  bool argument(std::uint8_t info, std::uint64_t& value) {
    if (info < 24) {
      value = info;
      return true;
    }
    if (info == 31) return fail("indefinite length forbidden");
    if (info > 27) return fail("reserved additional information");
    // MIN holds the least value that needs each width. Example: 0x18 0x05 fails because 5 fits in
    // the head byte, and 0x19 0x00 0xFF fails because 255 fits in one byte.
    static constexpr int WIDTH[] = {1, 2, 4, 8};
    static constexpr std::uint64_t MIN[] = {24, 0x100, 0x10000, 0x100000000ULL};
    const int w = info - 24;
    if (!read_be(WIDTH[w], value)) return false;
    if (value < MIN[w]) return fail("non-shortest head");
    return true;
  }

  bool item(Value& v, std::size_t depth) {
    if (remaining() == 0) return fail("unexpected end of input");
    // Counted before reading, keys included, so input with more items than the limit allows stops
    // early.
    if (++items_ > limits_.max_items) return fail("too many items");
    const std::size_t start = pos_;
    const std::uint8_t initial = in_[pos_++];
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 0x1F;
    // Simple values and floats carry no length argument, so they branch off before argument is
    // read.
    if (major == MAJOR_SIMPLE) return simple(v, info, start);
    if (major == MAJOR_TAG) {
      // The cursor goes back so that the error names the tag's first byte.
      pos_ = start;
      return fail("tags forbidden");
    }
    std::uint64_t arg = 0;
    if (!argument(info, arg)) return false;
    switch (major) {
      case MAJOR_UNSIGNED:
      case MAJOR_NEGATIVE:
        v.type = major == MAJOR_UNSIGNED ? Type::Unsigned : Type::Negative;
        // Negative keeps the raw argument n for the value -1 - n, so a 64-bit argument never
        // overflows.
        v.number = arg;
        return true;
      case MAJOR_BYTES:
      case MAJOR_TEXT: {
        if (arg > remaining()) return fail("unexpected end of input");
        v.type = major == MAJOR_TEXT ? Type::Text : Type::Bytes;
        // The view points into the input, which must outlive the returned Value.
        v.bytes = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), arg);
        if (v.type == Type::Text && !is_valid_utf8(v.bytes)) return fail("invalid UTF-8 text");
        pos_ += arg;
        return true;
      }
      case MAJOR_ARRAY: {
        // Every item takes at least one byte, so a count above the bytes left cannot be met;
        // reserving at most 64 keeps a huge announced count from allocating ahead of the data.
        if (arg > remaining()) return fail("unexpected end of input");
        // The top item has depth 0, so max_depth is the number of containers that may nest.
        if (depth + 1 > limits_.max_depth) return fail("nesting too deep");
        v.type = Type::Array;
        v.items.reserve(std::min<std::uint64_t>(arg, 64));
        for (std::uint64_t i = 0; i < arg; ++i) {
          v.items.emplace_back();
          if (!item(v.items.back(), depth + 1)) return false;
        }
        return true;
      }
      default: {  // MAJOR_MAP
        // Each entry needs at least one byte for its key and one for its value.
        if (arg > remaining() / 2) return fail("unexpected end of input");
        if (depth + 1 > limits_.max_depth) return fail("nesting too deep");
        v.type = Type::Map;
        v.entries.reserve(std::min<std::uint64_t>(arg, 64));
        std::span<const std::uint8_t> previous;
        for (std::uint64_t i = 0; i < arg; ++i) {
          v.entries.emplace_back();
          const std::size_t key_start = pos_;
          if (!item(v.entries.back().first, depth + 1)) return false;
          // The key's encoded bytes, compared just as the encoder sorts them: length first, then
          // bytewise.
          auto key = in_.subspan(key_start, pos_ - key_start);
          if (i > 0) {
            int c = compare_keys(previous, key);
            if (c == 0) {
              pos_ = key_start;
              return fail("duplicate map key");
            }
            if (c > 0) {
              pos_ = key_start;
              return fail("map keys not in canonical order");
            }
          }
          previous = key;
          if (!item(v.entries.back().second, depth + 1)) return false;
        }
        return true;
      }
    }
  }

  // By additional information: 20, 21 and 22 are false, true and null, and 27 is a 64-bit float;
  // 25 and 26 are shorter floats, 31 is a break, and 28 to 30 are reserved, all refused, as is any
  // other value.
  bool simple(Value& v, std::uint8_t info, std::size_t start) {
    switch (info) {
      case 20:
        v.type = Type::False;
        return true;
      case 21:
        v.type = Type::True;
        return true;
      case 22:
        v.type = Type::Null;
        return true;
      case 25:
      case 26:
        pos_ = start;
        return fail("float must be 64-bit");
      case 27: {
        std::uint64_t bits = 0;
        if (!read_be(8, bits)) return false;
        double d = std::bit_cast<double>(bits);
        // Only CANONICAL_NAN_BITS is accepted among NaNs, matching what the encoder writes.
        if (std::isnan(d) && bits != CANONICAL_NAN_BITS) {
          pos_ = start;
          return fail("non-canonical NaN");
        }
        if (d == 0 && std::signbit(d)) {
          pos_ = start;
          return fail("negative zero forbidden");
        }
        v.type = Type::Float;
        v.real = d;
        return true;
      }
      case 31:
        pos_ = start;
        return fail("unexpected break");
      default:
        pos_ = start;
        return info > 27 ? fail("reserved additional information") : fail("unsupported simple value");
    }
  }

  std::span<const std::uint8_t> in_;
  DecodeLimits limits_;
  std::size_t pos_ = 0;
  std::size_t items_ = 0;
  std::string error_;
};

}  // namespace

Result<Value> decode(std::span<const std::uint8_t> input, DecodeLimits limits) {
  return Decoder(input, limits).run();
}

Result<Value> decode(std::span<const std::uint8_t> input) {
  return decode(input, DecodeLimits::for_input(input.size()));
}

}  // namespace korvat::recorder::cbor
