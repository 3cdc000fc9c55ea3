/*
 * Turns spans of column values into the byte layouts of Parquet value encodings, appending after
 * whatever `out` already holds and keeping no state between calls. Varints and zigzag build the
 * run and block headers, bit_pack lays out fixed-width values for both the delta miniblocks and
 * the literal runs of the hybrid, and rle_hybrid chooses between repeated and bit-packed runs.
 */
#include "recorder/parquet/encodings.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvat::recorder::parquet {
namespace {

// The plain and byte-stream-split paths copy in-memory bytes, which match the little-endian layout
// the format wants only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "plain encoding copies host bytes");

// Seven bits per byte, low group first, the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02, and anything below 128 takes one byte.
void varint(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void zigzag(std::int64_t value, std::vector<std::uint8_t>& out) {
  // Keeps small magnitudes short: 0, -1, 1, -2 map to 0, 1, 2, 3; the arithmetic shift by 63
  // yields all ones for negatives and zero otherwise.
  varint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63), out);
}

// Packs `count` values of `width` bits, least significant bit first; values past `available`
// are written as zero. `count * width` must be a multiple of 8.
template <class Get>
void bit_pack(Get get, std::size_t available, std::size_t count, int width,
              std::vector<std::uint8_t>& out) {
  if (width == 0) return;
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Nothing masks `v`, so it must fit in `width` bits or it spills into the next slot.
    std::uint64_t v = i < available ? static_cast<std::uint64_t>(get(i)) : 0;
    acc |= v << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc));
}

template <class T>
void byte_stream_split(std::span<const T> values, std::vector<std::uint8_t>& out) {
  constexpr std::size_t W = sizeof(T);
  const std::size_t n = values.size();
  const std::size_t base = out.size();
  out.resize(base + n * W);
  std::uint8_t* dst = out.data() + base;
  const auto* src = reinterpret_cast<const std::uint8_t*>(values.data());
  for (std::size_t i = 0; i < n; ++i) {
    // Byte k of value i lands at k * n + i: with two floats, byte 0 of both comes first, then byte
    // 1 of both, giving four streams of n bytes.
    for (std::size_t k = 0; k < W; ++k) dst[k * n + i] = src[i * W + k];
  }
}

template <class Get>
void rle_hybrid(std::size_t n, int width, Get get, std::vector<std::uint8_t>& out) {
  const int value_bytes = (width + 7) / 8;
  auto flush_literal = [&](std::size_t begin, std::size_t end) {
    if (begin == end) return;
    const std::size_t len = end - begin;
    const std::size_t groups = (len + 7) / 8;
    // Bit-packed header: the number of eight-value groups shifted left with the low bit set; the
    // last group is zero-padded and readers stop at the value count they already know.
    varint((groups << 1) | 1, out);
    bit_pack([&](std::size_t i) { return get(begin + i); }, len, groups * 8, width, out);
  };
  auto repeated_run = [&](std::size_t count, std::uint32_t value) {
    // Repeated-run header has the low bit clear, then the value in the fewest whole bytes for
    // `width`.
    varint(static_cast<std::uint64_t>(count) << 1, out);
    for (int b = 0; b < value_bytes; ++b) out.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
  };

  std::size_t literal_start = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t v = get(i);
    std::size_t j = i + 1;
    while (j < n && get(j) == v) ++j;
    std::size_t run = j - i;
    if (run >= 8) {
      // A bit-packed run holds whole groups of eight, so top the pending literal up from this run.
      const std::size_t pending = i - literal_start;
      // Example: five literal values pending and a run of twelve; pad 3 moves three run values
      // into the literal so it flushes as one full group, and the other nine go out as a repeated
      // run. If padding leaves fewer than eight, literal_start stays put and the whole run joins
      // the literal.
      const std::size_t pad = pending % 8 == 0 ? 0 : 8 - pending % 8;
      i += pad;
      run -= pad;
      if (run >= 8) {
        flush_literal(literal_start, i);
        repeated_run(run, v);
        literal_start = j;
      }
    }
    i = j;
  }
  flush_literal(literal_start, n);
}

}  // namespace

int bit_width_for(std::uint32_t max_value) {
  // bit_width(0) is 0, so an all-zero column still gets width 1; a maximum of 5 needs 3.
  return std::max(1, static_cast<int>(std::bit_width(max_value)));
}

void encode_plain(std::span<const std::int32_t> values, std::vector<std::uint8_t>& out) {
  const std::size_t base = out.size();
  out.resize(base + values.size_bytes());
  if (!values.empty()) std::memcpy(out.data() + base, values.data(), values.size_bytes());
}

void encode_byte_stream_split(std::span<const float> values, std::vector<std::uint8_t>& out) {
  byte_stream_split(values, out);
}

void encode_byte_stream_split(std::span<const double> values, std::vector<std::uint8_t>& out) {
  byte_stream_split(values, out);
}

void encode_delta_binary_packed(std::span<const std::int32_t> values, std::vector<std::uint8_t>& out) {
  constexpr std::size_t BLOCK = 128;
  constexpr std::size_t MINIBLOCKS = 4;
  constexpr std::size_t MINIBLOCK = BLOCK / MINIBLOCKS;
  varint(BLOCK, out);
  varint(MINIBLOCKS, out);
  varint(values.size(), out);
  zigzag(values.empty() ? 0 : values[0], out);
  if (values.size() < 2) return;

  const std::size_t deltas = values.size() - 1;
  // Subtracting in uint32 wraps instead of overflowing signed arithmetic, so INT32_MIN to
  // INT32_MAX is stored as a delta of -1.
  auto delta = [&](std::size_t k) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(values[k + 1]) -
                                     static_cast<std::uint32_t>(values[k]));
  };
  std::uint32_t block[BLOCK];
  for (std::size_t start = 0; start < deltas; start += BLOCK) {
    const std::size_t count = std::min(BLOCK, deltas - start);
    // Each block stores deltas minus its smallest delta, so all are non-negative: {3, 1, 4} with
    // minimum 1 become {2, 0, 3}.
    std::int32_t min_delta = delta(start);
    for (std::size_t k = 1; k < count; ++k) min_delta = std::min(min_delta, delta(start + k));
    for (std::size_t k = 0; k < count; ++k) {
      block[k] = static_cast<std::uint32_t>(delta(start + k)) - static_cast<std::uint32_t>(min_delta);
    }
    zigzag(min_delta, out);
    int widths[MINIBLOCKS] = {0, 0, 0, 0};
    for (std::size_t m = 0; m < MINIBLOCKS; ++m) {
      std::uint32_t max = 0;
      for (std::size_t k = m * MINIBLOCK; k < std::min(count, (m + 1) * MINIBLOCK); ++k) {
        max = std::max(max, block[k]);
      }
      // Miniblocks past the last delta keep max 0 and width 0, but their width byte is still
      // written since each block lists four.
      widths[m] = static_cast<int>(std::bit_width(max));
      out.push_back(static_cast<std::uint8_t>(widths[m]));
    }
    // Miniblocks starting at or past `count` get no bytes; a partly filled one is zero-padded to
    // 32 values, which fills whole bytes for any width.
    for (std::size_t m = 0; m < MINIBLOCKS && m * MINIBLOCK < count; ++m) {
      const std::size_t first = m * MINIBLOCK;
      bit_pack([&](std::size_t k) { return block[first + k]; }, std::min(MINIBLOCK, count - first),
               MINIBLOCK, widths[m], out);
    }
  }
}

void encode_rle_hybrid(std::span<const bool> values, std::vector<std::uint8_t>& out) {
  rle_hybrid(values.size(), 1, [&](std::size_t i) { return static_cast<std::uint32_t>(values[i]); }, out);
}

void encode_rle_hybrid(std::span<const std::uint32_t> values, int bit_width,
                       std::vector<std::uint8_t>& out) {
  rle_hybrid(values.size(), bit_width, [&](std::size_t i) { return values[i]; }, out);
}

}  // namespace korvat::recorder::parquet
