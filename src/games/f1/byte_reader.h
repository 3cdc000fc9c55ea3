#pragma once
// Little-endian reads at byte offsets of a datagram; a value that would lie past the end reads
// as zero, so no read ever leaves the buffer.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace korvat::games::f1 {

static_assert(std::endian::native == std::endian::little, "packets are read in place");

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <class T>
  T get(std::size_t offset) const {
    T value{};
    if (offset <= bytes_.size() && bytes_.size() - offset >= sizeof(T))
      std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  std::uint8_t u8(std::size_t o) const { return get<std::uint8_t>(o); }
  std::int8_t i8(std::size_t o) const { return get<std::int8_t>(o); }
  std::uint16_t u16(std::size_t o) const { return get<std::uint16_t>(o); }
  std::uint32_t u32(std::size_t o) const { return get<std::uint32_t>(o); }
  std::uint64_t u64(std::size_t o) const { return get<std::uint64_t>(o); }
  float f32(std::size_t o) const { return get<float>(o); }
  bool flag(std::size_t o) const { return u8(o) != 0; }

  template <class T>
  std::array<T, 4> four(std::size_t offset) const {
    std::array<T, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = get<T>(offset + i * sizeof(T));
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace korvat::games::f1
