/*
 * Plain records mirroring the Parquet Thrift structures, filled by the file writer and read only
 * by the two serialize functions. A std::optional member is left out of the output when empty;
 * every other member is always written.
 */
#pragma once
// The Parquet footer and page-header records we write, and their Thrift compact serialisation.
// Field ids and enum values follow the Parquet format definition.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvat::recorder::parquet {

// These numbers go into the output unchanged, so they must match the format; gaps are format
// values not used here.
enum class PhysicalType : std::int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Float = 4,
  Double = 5,
};

enum class Repetition : std::int32_t { Required = 0, Optional = 1, Repeated = 2 };

enum class Encoding : std::int32_t {
  Plain = 0,
  PlainDictionary = 2,
  Rle = 3,
  BitPacked = 4,
  DeltaBinaryPacked = 5,
  RleDictionary = 8,
  ByteStreamSplit = 9,
};

// ZSTD is 6 in the format's codec numbering.
enum class Codec : std::int32_t { Uncompressed = 0, Zstd = 6 };

enum class PageType : std::int32_t { DataPage = 0, DictionaryPage = 2 };

struct Statistics {
  // statistics_of always sets this to 0, since every column is REQUIRED.
  std::optional<std::int64_t> null_count;
  std::optional<std::string> max_value;  // plain-encoded
  std::optional<std::string> min_value;
};

struct DataPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  Encoding definition_level_encoding = Encoding::Rle;
  Encoding repetition_level_encoding = Encoding::Rle;
};

struct DictionaryPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  // Field 3 is left out when empty.
  std::optional<bool> is_sorted;
};

struct PageHeader {
  PageType type = PageType::DataPage;
  std::int32_t uncompressed_page_size = 0;
  std::int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page_header;
  std::optional<DictionaryPageHeader> dictionary_page_header;
};

struct SchemaElement {
  std::optional<PhysicalType> type;
  std::optional<Repetition> repetition_type;
  std::string name;
  std::optional<std::int32_t> num_children;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::Int32;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  Codec codec = Codec::Uncompressed;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;  // pages with their headers
  std::int64_t total_compressed_size = 0;
  // Offsets count from the first byte of the file, the leading magic.
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
};

struct ColumnChunk {
  // Where the chunk's first page begins, the dictionary page when there is one.
  std::int64_t file_offset = 0;
  ColumnMetaData meta_data;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t total_byte_size = 0;
  std::int64_t num_rows = 0;
  std::optional<std::int64_t> file_offset;
  std::optional<std::int64_t> total_compressed_size;
  // The row group's position in the file, from 0.
  std::optional<std::int16_t> ordinal;
};

struct FileMetaData {
  std::int32_t version = 2;
  std::vector<SchemaElement> schema;  // depth-first, the root first
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::optional<std::string> created_by;
  // One type-defined order per leaf column when set, so readers trust min/max statistics.
  bool type_defined_column_orders = false;
};

// Both append to `out` and leave its earlier bytes untouched.
void serialize(const PageHeader& header, std::vector<std::uint8_t>& out);
void serialize(const FileMetaData& metadata, std::vector<std::uint8_t>& out);

}  // namespace korvat::recorder::parquet
