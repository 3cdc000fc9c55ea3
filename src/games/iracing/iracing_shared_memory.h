#pragma once
// Reading the sim's telemetry variables out of one record by their declared type. A variable
// that is missing, of an unexpected type or would run past the record reads as 0.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace korvat::games::iracing {

// The published variable types.
enum IrsdkVarType : std::int32_t {
  IRSDK_CHAR = 0,
  IRSDK_BOOL = 1,
  IRSDK_INT = 2,
  IRSDK_BITFIELD = 3,
  IRSDK_FLOAT = 4,
  IRSDK_DOUBLE = 5,
};

struct IrsdkVarRef {
  bool found = false;
  std::uint32_t offset = 0;  // byte offset inside a record
  std::int32_t type = 0;

  bool operator==(const IrsdkVarRef&) const = default;
};

using RecordBytes = std::span<const std::uint8_t>;

namespace detail {
static_assert(std::endian::native == std::endian::little, "records are read in place");
// Little-endian load of T at `offset`, or false when it does not fit in the record.
template <class T>
inline bool load(RecordBytes record, std::uint32_t offset, T& out) {
  if (std::uint64_t{offset} + sizeof(T) > record.size()) return false;
  std::memcpy(&out, record.data() + offset, sizeof(T));
  return true;
}
}  // namespace detail

inline std::int32_t read_var_i32(RecordBytes record, const IrsdkVarRef& var) {
  if (!var.found) return 0;
  switch (var.type) {
    case IRSDK_INT:
    case IRSDK_BITFIELD: {
      std::int32_t v;
      return detail::load(record, var.offset, v) ? v : 0;
    }
    case IRSDK_FLOAT: {
      float v;
      if (!detail::load(record, var.offset, v) || std::isnan(v)) return 0;
      // Saturating truncation toward zero.
      if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
      if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
      return static_cast<std::int32_t>(v);
    }
    default:
      return 0;
  }
}

inline double read_var_f64(RecordBytes record, const IrsdkVarRef& var) {
  if (!var.found) return 0;
  switch (var.type) {
    case IRSDK_INT:
    case IRSDK_BITFIELD: {
      std::int32_t v;
      return detail::load(record, var.offset, v) ? static_cast<double>(v) : 0.0;
    }
    case IRSDK_FLOAT: {
      float v;
      return detail::load(record, var.offset, v) ? static_cast<double>(v) : 0.0;
    }
    case IRSDK_DOUBLE: {
      double v;
      return detail::load(record, var.offset, v) ? v : 0.0;
    }
    default:
      return 0;
  }
}

// A bool's byte, or an int's or bitfield's four bytes, not 0; anything else is false.
inline bool read_var_flag(RecordBytes record, const IrsdkVarRef& var) {
  if (!var.found) return false;
  if (var.type == IRSDK_BOOL) {
    std::uint8_t v;
    return detail::load(record, var.offset, v) && v != 0;
  }
  if (var.type == IRSDK_INT || var.type == IRSDK_BITFIELD) {
    std::uint32_t v;
    return detail::load(record, var.offset, v) && v != 0;
  }
  return false;
}

}  // namespace korvat::games::iracing
