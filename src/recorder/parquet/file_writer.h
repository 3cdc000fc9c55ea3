#pragma once
// A Parquet file writer for flat tables of REQUIRED primitive columns: data pages v1, one chosen
// value encoding per column, every page compressed with ZSTD. The file starts at the size `out`
// had when the writer was made; every offset in its footer is relative to that point, so the
// appended bytes form a complete Parquet file on their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "recorder/parquet/parquet_format.h"

namespace korvat::recorder::parquet {

enum class ColumnEncoding : std::uint8_t {
  Plain,
  ByteStreamSplit,    // FLOAT, DOUBLE
  DeltaBinaryPacked,  // INT32
  Rle,                // BOOLEAN
  Dictionary,         // INT32: a PLAIN dictionary page, RLE_DICTIONARY data pages
};

struct ColumnDescriptor {
  std::string name;
  PhysicalType type = PhysicalType::Int32;
  ColumnEncoding encoding = ColumnEncoding::Plain;
};

struct Schema {
  std::string root_name = "schema";
  std::vector<ColumnDescriptor> columns;
};

struct WriterProperties {
  int zstd_level = 7;
  // A data page holds at most this many bytes of plain values and this many rows.
  std::size_t data_page_size = 1024 * 1024;
  std::size_t data_page_row_limit = 20000;
  bool statistics = true;
  std::string created_by = std::string("korvat-parquet version ") + AGENT_VERSION;
};

class FileWriter;

// Writes the columns of one row group, in schema order, one call per column.
class RowGroupWriter {
 public:
  Status write_column(std::span<const float> values);
  Status write_column(std::span<const double> values);
  Status write_column(std::span<const std::int32_t> values);
  Status write_column(std::span<const bool> values);
  // The index of the column the next write_column call fills.
  std::size_t next_column() const { return chunks_.size(); }

 private:
  friend class FileWriter;
  explicit RowGroupWriter(FileWriter& file) : file_(file) {}

  const ColumnDescriptor& begin_column(PhysicalType type, std::size_t rows);
  std::size_t rows_per_page(std::size_t value_width) const;
  template <class T>
  Status write_plain_like(std::span<const T> values, const ColumnDescriptor& column);
  Status write_dictionary(std::span<const std::int32_t> values, const ColumnDescriptor& column);
  Status write_page(PageType type, std::int32_t num_values, Encoding encoding, ColumnMetaData& meta);
  std::int64_t position() const;

  FileWriter& file_;
  std::vector<ColumnChunk> chunks_;
  std::int64_t rows_ = -1;
  std::vector<std::uint8_t> page_;
  std::vector<std::uint8_t> compressed_;
  std::vector<std::uint8_t> header_;
  std::vector<std::int32_t> dictionary_;
  std::vector<std::uint32_t> indices_;
};

class FileWriter {
 public:
  // `schema` must outlive the writer. Writes the leading "PAR1".
  FileWriter(std::vector<std::uint8_t>& out, const Schema& schema, WriterProperties properties = {});
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Closes the open row group, if any, and opens the next one.
  Result<RowGroupWriter*> append_row_group();
  Status close_row_group();
  // Closes the open row group and writes the footer and the trailing "PAR1".
  Status close();

 private:
  friend class RowGroupWriter;
  Status compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output);

  std::vector<std::uint8_t>& out_;
  std::size_t base_;
  const Schema& schema_;
  WriterProperties properties_;
  struct ZstdContext;
  std::unique_ptr<ZstdContext> zstd_;
  std::unique_ptr<RowGroupWriter> row_group_;
  std::vector<RowGroup> row_groups_;
  bool closed_ = false;
};

}  // namespace korvat::recorder::parquet
