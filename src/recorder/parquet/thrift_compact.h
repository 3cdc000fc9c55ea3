#pragma once
// Thrift compact-protocol writer: just what Parquet's footer and page headers need.
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvat::recorder::parquet {

enum class ThriftType : std::uint8_t {
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

// Appends to `out`. Structs nest: begin_struct/list_struct_begin push the field-id context that
// field headers are delta-coded against, end_struct writes the stop byte and pops it.
class CompactWriter {
 public:
  explicit CompactWriter(std::vector<std::uint8_t>& out) : out_(out) { last_ids_.push_back(0); }

  void field_i16(std::int16_t id, std::int16_t value);
  void field_i32(std::int16_t id, std::int32_t value);
  void field_i64(std::int16_t id, std::int64_t value);
  void field_bool(std::int16_t id, bool value);
  void field_binary(std::int16_t id, std::string_view value);
  void field_struct(std::int16_t id);  // the struct's fields follow, then end_struct()
  void field_list(std::int16_t id, ThriftType element, std::size_t size);
  void end_struct();

  // Elements of a list opened with field_list.
  void element_i32(std::int32_t value);
  void element_binary(std::string_view value);
  void element_struct();  // the struct's fields follow, then end_struct()

 private:
  void field_header(std::int16_t id, ThriftType type);
  void varint(std::uint64_t value);
  void zigzag(std::int64_t value);

  std::vector<std::uint8_t>& out_;
  std::vector<std::int16_t> last_ids_;
};

}  // namespace korvat::recorder::parquet
