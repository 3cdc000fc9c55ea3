#pragma once
// Value encodings of Parquet data pages. Each appends the encoded values to `out`.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvat::recorder::parquet {

// PLAIN: little-endian values back to back.
void encode_plain(std::span<const std::int32_t> values, std::vector<std::uint8_t>& out);

// BYTE_STREAM_SPLIT: byte k of every value in stream k, the streams back to back.
void encode_byte_stream_split(std::span<const float> values, std::vector<std::uint8_t>& out);
void encode_byte_stream_split(std::span<const double> values, std::vector<std::uint8_t>& out);

// DELTA_BINARY_PACKED with blocks of 128 values in 4 miniblocks; deltas wrap in 32 bits.
void encode_delta_binary_packed(std::span<const std::int32_t> values, std::vector<std::uint8_t>& out);

// The RLE / bit-packed hybrid, without a length prefix or bit-width byte.
void encode_rle_hybrid(std::span<const bool> values, std::vector<std::uint8_t>& out);
void encode_rle_hybrid(std::span<const std::uint32_t> values, int bit_width,
                       std::vector<std::uint8_t>& out);

// Bits needed for `max_value` (at least 1).
int bit_width_for(std::uint32_t max_value);

}  // namespace korvat::recorder::parquet
