/*
 * Serialises page headers and file metadata into the Thrift compact layout through CompactWriter,
 * one call per field. Optional members are written only when they hold a value, every field_struct
 * or element_struct is paired with an end_struct, and the last end_struct in each serialize closes
 * the top-level record.
 */
#include "recorder/parquet/parquet_format.h"

#include "recorder/parquet/thrift_compact.h"

namespace korvat::recorder::parquet {
namespace {

// Enums go out as their underlying int32 numbers.
std::int32_t i32(auto e) { return static_cast<std::int32_t>(e); }

void write_statistics(CompactWriter& w, std::int16_t id, const Statistics& s) {
  w.field_struct(id);
  // Ids 3, 5 and 6 are null_count, max_value and min_value; the older max and min fields 1 and 2
  // are not written.
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
  w.end_struct();
}

void write_column_meta(CompactWriter& w, const ColumnMetaData& m) {
  w.field_i32(1, i32(m.type));
  // Each list announces its element type and count before the elements.
  w.field_list(2, ThriftType::I32, m.encodings.size());
  for (Encoding e : m.encodings) w.element_i32(i32(e));
  w.field_list(3, ThriftType::Binary, m.path_in_schema.size());
  for (const auto& p : m.path_in_schema) w.element_binary(p);
  w.field_i32(4, i32(m.codec));
  w.field_i64(5, m.num_values);
  w.field_i64(6, m.total_uncompressed_size);
  w.field_i64(7, m.total_compressed_size);
  w.field_i64(9, m.data_page_offset);
  if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
  if (m.statistics) write_statistics(w, 12, *m.statistics);
}

}  // namespace

void serialize(const PageHeader& h, std::vector<std::uint8_t>& out) {
  CompactWriter w(out);
  // Fields 1 to 3 are always written; the CRC field 4 is never set.
  w.field_i32(1, i32(h.type));
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  if (h.data_page_header) {
    const DataPageHeader& d = *h.data_page_header;
    w.field_struct(5);
    w.field_i32(1, d.num_values);
    w.field_i32(2, i32(d.encoding));
    w.field_i32(3, i32(d.definition_level_encoding));
    w.field_i32(4, i32(d.repetition_level_encoding));
    w.end_struct();
  }
  if (h.dictionary_page_header) {
    const DictionaryPageHeader& d = *h.dictionary_page_header;
    w.field_struct(7);
    w.field_i32(1, d.num_values);
    w.field_i32(2, i32(d.encoding));
    // is_sorted goes out only when set, which write_dictionary always does.
    if (d.is_sorted) w.field_bool(3, *d.is_sorted);
    w.end_struct();
  }
  w.end_struct();
}

void serialize(const FileMetaData& m, std::vector<std::uint8_t>& out) {
  CompactWriter w(out);
  w.field_i32(1, m.version);
  w.field_list(2, ThriftType::Struct, m.schema.size());
  for (const SchemaElement& s : m.schema) {
    w.element_struct();
    // The root element carries only name and num_children, the leaves type, repetition and name.
    if (s.type) w.field_i32(1, i32(*s.type));
    if (s.repetition_type) w.field_i32(3, i32(*s.repetition_type));
    w.field_binary(4, s.name);
    if (s.num_children) w.field_i32(5, *s.num_children);
    w.end_struct();
  }
  w.field_i64(3, m.num_rows);
  w.field_list(4, ThriftType::Struct, m.row_groups.size());
  for (const RowGroup& rg : m.row_groups) {
    w.element_struct();
    w.field_list(1, ThriftType::Struct, rg.columns.size());
    for (const ColumnChunk& c : rg.columns) {
      w.element_struct();
      w.field_i64(2, c.file_offset);
      w.field_struct(3);
      write_column_meta(w, c.meta_data);
      w.end_struct();
      w.end_struct();
    }
    w.field_i64(2, rg.total_byte_size);
    w.field_i64(3, rg.num_rows);
    if (rg.file_offset) w.field_i64(5, *rg.file_offset);
    if (rg.total_compressed_size) w.field_i64(6, *rg.total_compressed_size);
    // An ordinal of 0 is a set optional and is still written.
    if (rg.ordinal) w.field_i16(7, *rg.ordinal);
    w.end_struct();
  }
  if (m.created_by) w.field_binary(6, *m.created_by);
  if (m.type_defined_column_orders) {
    // Counts every element after the root as a leaf, matching the flat schema the file writer
    // builds.
    std::size_t leaves = m.schema.empty() ? 0 : m.schema.size() - 1;
    w.field_list(7, ThriftType::Struct, leaves);
    for (std::size_t i = 0; i < leaves; ++i) {
      w.element_struct();
      w.field_struct(1);  // TYPE_ORDER: an empty struct
      w.end_struct();
      w.end_struct();
    }
  }
  w.end_struct();
}

}  // namespace korvat::recorder::parquet
