/*
 * Appends Thrift compact-protocol bytes to a caller-owned vector. Each field_* call writes a
 * header delta-coded against the last field id of the innermost struct context, then its value as
 * a varint or zigzag varint. field_struct and element_struct push a new context starting at 0, and
 * end_struct writes the stop byte and pops it. A list is the size header from field_list followed
 * by that many element_* calls.
 */
#include "recorder/parquet/thrift_compact.h"

namespace korvat::recorder::parquet {

// Base-128 with the low seven bits first and the high bit set while more bytes follow, so 300
// becomes 0xAC 0x02.
void CompactWriter::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

// Zigzag keeps small magnitudes short: 0, -1, 1 and -2 map to 0, 1, 2 and 3.
void CompactWriter::zigzag(std::int64_t value) {
  varint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
}

void CompactWriter::field_header(std::int16_t id, ThriftType type) {
  std::int16_t& last = last_ids_.back();
  const int delta = id - last;
  // A step of 1 to 15 shares one byte with the type, so with last id 3 an I32 field 5 gives 0x25.
  // A zero, negative or larger step writes the type byte and then the zigzag id.
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<std::uint8_t>((delta << 4) | static_cast<int>(type)));
  } else {
    out_.push_back(static_cast<std::uint8_t>(type));
    zigzag(id);
  }
  last = id;
}

void CompactWriter::field_i16(std::int16_t id, std::int16_t value) {
  field_header(id, ThriftType::I16);
  zigzag(value);
}

void CompactWriter::field_i32(std::int16_t id, std::int32_t value) {
  field_header(id, ThriftType::I32);
  zigzag(value);
}

void CompactWriter::field_i64(std::int16_t id, std::int64_t value) {
  field_header(id, ThriftType::I64);
  zigzag(value);
}

void CompactWriter::field_bool(std::int16_t id, bool value) {
  // Booleans carry their value in the type nibble and have no payload.
  field_header(id, value ? ThriftType::BoolTrue : ThriftType::BoolFalse);
}

void CompactWriter::field_binary(std::int16_t id, std::string_view value) {
  field_header(id, ThriftType::Binary);
  element_binary(value);
}

void CompactWriter::field_struct(std::int16_t id) {
  field_header(id, ThriftType::Struct);
  last_ids_.push_back(0);
}

void CompactWriter::field_list(std::int16_t id, ThriftType element, std::size_t size) {
  field_header(id, ThriftType::List);
  // Sizes 0 to 14 fit in the high nibble. Larger sizes set the nibble to 0xF and follow it with a
  // varint.
  if (size < 15) {
    out_.push_back(static_cast<std::uint8_t>((size << 4) | static_cast<int>(element)));
  } else {
    out_.push_back(static_cast<std::uint8_t>(0xF0 | static_cast<int>(element)));
    varint(size);
  }
}

void CompactWriter::end_struct() {
  out_.push_back(0);
  // The bottom context is never popped, so field_header always has an entry to read.
  if (last_ids_.size() > 1) last_ids_.pop_back();
}

void CompactWriter::element_i32(std::int32_t value) { zigzag(value); }

void CompactWriter::element_binary(std::string_view value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

// List elements have no field header, so this only opens the id context.
void CompactWriter::element_struct() { last_ids_.push_back(0); }

}  // namespace korvat::recorder::parquet
