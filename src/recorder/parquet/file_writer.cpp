/*
 * Builds a Parquet file inside a caller-owned byte vector. FileWriter writes the leading magic,
 * checks each column's encoding against its type and owns one ZSTD context; append_row_group hands
 * out a RowGroupWriter whose write_column calls must follow schema order with equal row counts.
 * Each column is cut into pages that are encoded into page_, compressed and appended behind a
 * serialized header, while ColumnMetaData gathers sizes, offsets and statistics. close_row_group
 * turns the chunks into a RowGroup, and close writes the footer, its length and the trailing
 * magic.
 */
#include "recorder/parquet/file_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <zstd.h>

#include "recorder/parquet/encodings.h"

namespace korvat::recorder::parquet {
namespace {

// Written at both the start and the end of the file.
constexpr char MAGIC[4] = {'P', 'A', 'R', '1'};

// Writing a column the schema does not expect is a bug of the caller, not bad input.
[[noreturn]] void internal_error(const std::string& message) {
  std::fprintf(stderr, "parquet writer: %s\n", message.c_str());
  std::abort();
}

template <class T>
std::string plain_bytes(T value) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &value, sizeof(T));
  return s;
}

// Min and max as the format wants them for ordered types: NaN never enters the bounds, and a
// zero bound is written as -0.0 for the minimum and +0.0 for the maximum.
template <class T>
Statistics statistics_of(std::span<const T> values) {
  Statistics s;
  s.null_count = 0;
  bool any = false;
  T min{}, max{};
  for (T v : values) {
    if constexpr (std::is_floating_point_v<T>) {
      // NaN compares false with everything, so letting one in would make the bounds depend on
      // where it sits.
      if (std::isnan(v)) continue;
    }
    if (!any) {
      min = max = v;
      any = true;
    } else {
      min = std::min(min, v);
      max = std::max(max, v);
    }
  }
  // Empty or all-NaN input leaves both bounds unset; only the null count of zero is written.
  if (!any) return s;
  if constexpr (std::is_floating_point_v<T>) {
    // 0.0 == -0.0 is true, so both zeros take these branches: {0.0, 2.5} gives min -0.0 and max
    // 2.5.
    if (min == 0) min = -T(0);
    if (max == 0) max = T(0);
  }
  if constexpr (std::is_same_v<T, bool>) {
    s.min_value = std::string(1, min ? '\1' : '\0');
    s.max_value = std::string(1, max ? '\1' : '\0');
  } else {
    s.min_value = plain_bytes(min);
    s.max_value = plain_bytes(max);
  }
  return s;
}

Encoding page_encoding(ColumnEncoding e) {
  switch (e) {
    case ColumnEncoding::Plain:
      return Encoding::Plain;
    case ColumnEncoding::ByteStreamSplit:
      return Encoding::ByteStreamSplit;
    case ColumnEncoding::DeltaBinaryPacked:
      return Encoding::DeltaBinaryPacked;
    case ColumnEncoding::Rle:
      return Encoding::Rle;
    // Dictionary names the data-page encoding; write_dictionary declares the dictionary page
    // itself as PLAIN.
    case ColumnEncoding::Dictionary:
      return Encoding::RleDictionary;
  }
  return Encoding::Plain;
}

// Checked for each column in the constructor, which lets encode_values ignore the encoding for
// float, double and bool, each having one allowed encoding here.
bool encoding_fits(ColumnEncoding e, PhysicalType t) {
  switch (e) {
    case ColumnEncoding::Plain:
      return t == PhysicalType::Int32;
    case ColumnEncoding::ByteStreamSplit:
      return t == PhysicalType::Float || t == PhysicalType::Double;
    case ColumnEncoding::DeltaBinaryPacked:
    case ColumnEncoding::Dictionary:
      return t == PhysicalType::Int32;
    case ColumnEncoding::Rle:
      return t == PhysicalType::Boolean;
  }
  return false;
}

void encode_values(std::span<const float> v, ColumnEncoding, std::vector<std::uint8_t>& out) {
  encode_byte_stream_split(v, out);
}
void encode_values(std::span<const double> v, ColumnEncoding, std::vector<std::uint8_t>& out) {
  encode_byte_stream_split(v, out);
}
void encode_values(std::span<const std::int32_t> v, ColumnEncoding e, std::vector<std::uint8_t>& out) {
  if (e == ColumnEncoding::DeltaBinaryPacked) {
    encode_delta_binary_packed(v, out);
  } else {
    // Dictionary columns never get here: write_column sends them to write_dictionary.
    encode_plain(v, out);
  }
}
void encode_values(std::span<const bool> v, ColumnEncoding, std::vector<std::uint8_t>& out) {
  // RLE booleans in a v1 data page carry a 4-byte little-endian length of the runs.
  const std::size_t at = out.size();
  out.resize(at + 4);
  encode_rle_hybrid(v, out);
  // The length excludes its own four bytes: ten alternating booleans give one header byte and two
  // packed bytes, so 3.
  const auto len = static_cast<std::uint32_t>(out.size() - at - 4);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(len >> (8 * i));
}

}  // namespace

struct FileWriter::ZstdContext {
  ZSTD_CCtx* cctx = nullptr;
  // ZSTD_freeCCtx accepts null, so a context that failed to be created needs no check.
  ~ZstdContext() { ZSTD_freeCCtx(cctx); }
};

// base_ is out's size before the magic, so position() and every footer offset count from this
// file's first byte.
FileWriter::FileWriter(std::vector<std::uint8_t>& out, const Schema& schema, WriterProperties properties)
    : out_(out), base_(out.size()), schema_(schema), properties_(std::move(properties)),
      zstd_(std::make_unique<ZstdContext>()) {
  for (const ColumnDescriptor& c : schema_.columns) {
    // Runs before anything is appended, so a mismatched schema aborts with `out` unchanged.
    if (!encoding_fits(c.encoding, c.type)) internal_error("encoding does not fit column " + c.name);
  }
  out_.insert(out_.end(), MAGIC, MAGIC + 4);
  // A failed creation is not reported here; compress then fails for every page.
  zstd_->cctx = ZSTD_createCCtx();
  if (zstd_->cctx != nullptr) {
    ZSTD_CCtx_setParameter(zstd_->cctx, ZSTD_c_compressionLevel, properties_.zstd_level);
  }
}

FileWriter::~FileWriter() = default;

Status FileWriter::compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output) {
  if (zstd_->cctx == nullptr) return make_error("zstd compression failed: no compression context");
  // ZSTD_compressBound is the worst-case size, so one call always has room; the vector shrinks to
  // the real size after.
  output.resize(ZSTD_compressBound(input.size()));
  const std::size_t n = ZSTD_compress2(zstd_->cctx, output.data(), output.size(), input.data(), input.size());
  if (ZSTD_isError(n)) return make_error(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n)));
  output.resize(n);
  return {};
}

Result<RowGroupWriter*> FileWriter::append_row_group() {
  if (closed_) internal_error("row group on a closed file");
  if (row_group_) {
    Status s = close_row_group();
    if (!s) return s.take_error();
  }
  // The returned pointer is owned by row_group_ and is destroyed by the next append_row_group,
  // close_row_group or close.
  row_group_.reset(new RowGroupWriter(*this));
  return row_group_.get();
}

Status FileWriter::close_row_group() {
  // No open row group is a no-op, so close can call this unconditionally.
  if (!row_group_) return {};
  RowGroupWriter& rg = *row_group_;
  if (rg.chunks_.size() != schema_.columns.size()) {
    internal_error(fmt::format("row group closed after {} of {} columns", rg.chunks_.size(),
                               schema_.columns.size()));
  }
  RowGroup group;
  // rows_ is still -1 only when no column was written, which passes the check above just for an
  // empty schema; it is recorded as 0 rows.
  group.num_rows = std::max<std::int64_t>(rg.rows_, 0);
  std::int64_t compressed = 0;
  for (const ColumnChunk& c : rg.chunks_) {
    group.total_byte_size += c.meta_data.total_uncompressed_size;
    compressed += c.meta_data.total_compressed_size;
  }
  group.total_compressed_size = compressed;
  // A group starts at its first chunk, which for a dictionary column is the dictionary page.
  if (!rg.chunks_.empty()) group.file_offset = rg.chunks_.front().file_offset;
  group.ordinal = static_cast<std::int16_t>(row_groups_.size());
  group.columns = std::move(rg.chunks_);
  row_groups_.push_back(std::move(group));
  row_group_.reset();
  return {};
}

Status FileWriter::close() {
  if (closed_) return {};
  Status s = close_row_group();
  if (!s) return s;
  closed_ = true;

  FileMetaData meta;
  meta.version = 2;
  SchemaElement root;
  root.name = schema_.root_name;
  // Each leaf is REQUIRED, so pages carry no definition or repetition levels.
  root.num_children = static_cast<std::int32_t>(schema_.columns.size());
  meta.schema.push_back(std::move(root));
  for (const ColumnDescriptor& c : schema_.columns) {
    SchemaElement leaf;
    leaf.type = c.type;
    leaf.repetition_type = Repetition::Required;
    leaf.name = c.name;
    meta.schema.push_back(std::move(leaf));
  }
  for (const RowGroup& g : row_groups_) meta.num_rows += g.num_rows;
  meta.row_groups = std::move(row_groups_);
  meta.created_by = properties_.created_by;
  meta.type_defined_column_orders = properties_.statistics;

  const std::size_t footer_start = out_.size();
  serialize(meta, out_);
  // Four little-endian bytes giving the size of the serialized metadata alone, read from the end
  // of the file to find the footer.
  const auto footer_len = static_cast<std::uint32_t>(out_.size() - footer_start);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(footer_len >> (8 * i)));
  out_.insert(out_.end(), MAGIC, MAGIC + 4);
  return {};
}

// ---- RowGroupWriter ----

std::int64_t RowGroupWriter::position() const {
  return static_cast<std::int64_t>(file_.out_.size() - file_.base_);
}

const ColumnDescriptor& RowGroupWriter::begin_column(PhysicalType type, std::size_t rows) {
  const auto& columns = file_.schema_.columns;
  // chunks_.size() is the index of the column being written, since each finished column pushes
  // exactly one chunk.
  if (chunks_.size() >= columns.size()) internal_error("more columns written than the schema has");
  const ColumnDescriptor& c = columns[chunks_.size()];
  if (c.type != type) internal_error("column " + c.name + " written with another physical type");
  // A negative rows_ marks the first column; later ones must match its count.
  if (rows_ >= 0 && static_cast<std::size_t>(rows_) != rows) {
    internal_error("column " + c.name + " has another row count than the columns before it");
  }
  rows_ = static_cast<std::int64_t>(rows);
  return c;
}

std::size_t RowGroupWriter::rows_per_page(std::size_t value_width) const {
  const WriterProperties& p = file_.properties_;
  // With defaults, int32 gives min(20000, 1048576 / 4) = 20000 rows; the max keeps one row per
  // page when data_page_size is below a value's width.
  return std::max<std::size_t>(1, std::min(p.data_page_row_limit, p.data_page_size / value_width));
}

Status RowGroupWriter::write_page(PageType type, std::int32_t num_values, Encoding encoding,
                                  ColumnMetaData& meta) {
  // Header sizes are int32, so a bigger page cannot be described.
  if (page_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return make_error("parquet page too large");
  }
  Status s = file_.compress(page_, compressed_);
  if (!s) return s;
  PageHeader h;
  h.type = type;
  h.uncompressed_page_size = static_cast<std::int32_t>(page_.size());
  h.compressed_page_size = static_cast<std::int32_t>(compressed_.size());
  if (type == PageType::DictionaryPage) {
    h.dictionary_page_header = DictionaryPageHeader{num_values, encoding, true};
  } else {
    h.data_page_header = DataPageHeader{num_values, encoding, Encoding::Rle, Encoding::Rle};
  }
  header_.clear();
  // The page reaches out_ only after compression and header are both ready, so a compression error
  // appends nothing for this page.
  serialize(h, header_);
  auto& out = file_.out_;
  out.insert(out.end(), header_.begin(), header_.end());
  out.insert(out.end(), compressed_.begin(), compressed_.end());
  meta.total_uncompressed_size += static_cast<std::int64_t>(header_.size() + page_.size());
  meta.total_compressed_size += static_cast<std::int64_t>(header_.size() + compressed_.size());
  return {};
}

template <class T>
Status RowGroupWriter::write_plain_like(std::span<const T> values, const ColumnDescriptor& column) {
  ColumnChunk chunk;
  ColumnMetaData& meta = chunk.meta_data;
  meta.type = column.type;
  meta.encodings = {page_encoding(column.encoding)};
  meta.path_in_schema = {column.name};
  meta.codec = Codec::Zstd;
  meta.num_values = static_cast<std::int64_t>(values.size());
  // No dictionary page, so the chunk begins at its first data page.
  chunk.file_offset = meta.data_page_offset = position();

  const std::size_t step = rows_per_page(sizeof(T));
  std::size_t offset = 0;
  do {  // an empty column still gets one (empty) page
    const std::size_t count = std::min(step, values.size() - offset);
    page_.clear();
    encode_values(values.subspan(offset, count), column.encoding, page_);
    Status s = write_page(PageType::DataPage, static_cast<std::int32_t>(count),
                          page_encoding(column.encoding), meta);
    if (!s) return s;
    offset += count;
  } while (offset < values.size());

  // Computed over the whole chunk once all pages are written.
  if (file_.properties_.statistics) meta.statistics = statistics_of(values);
  chunks_.push_back(std::move(chunk));
  return {};
}

Status RowGroupWriter::write_dictionary(std::span<const std::int32_t> values,
                                        const ColumnDescriptor& column) {
  ColumnChunk chunk;
  ColumnMetaData& meta = chunk.meta_data;
  meta.type = column.type;
  meta.encodings = {Encoding::Plain, Encoding::RleDictionary};
  meta.path_in_schema = {column.name};
  meta.codec = Codec::Zstd;
  meta.num_values = static_cast<std::int64_t>(values.size());

  // A sorted dictionary: indices are found by binary search, no per-value allocation.
  dictionary_.assign(values.begin(), values.end());
  // Sorted distinct values make each index a rank: {5, 3, 5, 9} gives dictionary {3, 5, 9} and
  // indices {1, 0, 1, 2}.
  std::sort(dictionary_.begin(), dictionary_.end());
  dictionary_.erase(std::unique(dictionary_.begin(), dictionary_.end()), dictionary_.end());
  indices_.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    indices_[i] = static_cast<std::uint32_t>(
        std::lower_bound(dictionary_.begin(), dictionary_.end(), values[i]) - dictionary_.begin());
  }
  // Width from the largest index: three entries need bit_width(2) = 2 bits; an empty dictionary
  // still gets 1.
  const int width = bit_width_for(dictionary_.empty() ? 0 : static_cast<std::uint32_t>(dictionary_.size() - 1));

  chunk.file_offset = position();
  meta.dictionary_page_offset = position();
  page_.clear();
  encode_plain(dictionary_, page_);
  Status s = write_page(PageType::DictionaryPage, static_cast<std::int32_t>(dictionary_.size()),
                        Encoding::Plain, meta);
  if (!s) return s;

  // Taken after the dictionary page is appended, so it points at the first data page.
  meta.data_page_offset = position();
  const std::size_t step = rows_per_page(sizeof(std::int32_t));
  const std::span<const std::uint32_t> all(indices_);
  std::size_t offset = 0;
  do {
    const std::size_t count = std::min(step, values.size() - offset);
    page_.clear();
    // Each dictionary data page opens with the one-byte bit width, then the hybrid runs with no
    // length prefix.
    page_.push_back(static_cast<std::uint8_t>(width));
    encode_rle_hybrid(all.subspan(offset, count), width, page_);
    s = write_page(PageType::DataPage, static_cast<std::int32_t>(count), Encoding::RleDictionary, meta);
    if (!s) return s;
    offset += count;
  } while (offset < values.size());

  // Bounds come from the values, not the indices.
  if (file_.properties_.statistics) meta.statistics = statistics_of(values);
  chunks_.push_back(std::move(chunk));
  return {};
}

Status RowGroupWriter::write_column(std::span<const float> values) {
  // begin_column runs first and aborts on a type or row-count mismatch before any bytes are
  // written.
  return write_plain_like(values, begin_column(PhysicalType::Float, values.size()));
}

Status RowGroupWriter::write_column(std::span<const double> values) {
  return write_plain_like(values, begin_column(PhysicalType::Double, values.size()));
}

Status RowGroupWriter::write_column(std::span<const std::int32_t> values) {
  const ColumnDescriptor& c = begin_column(PhysicalType::Int32, values.size());
  if (c.encoding == ColumnEncoding::Dictionary) return write_dictionary(values, c);
  return write_plain_like(values, c);
}

Status RowGroupWriter::write_column(std::span<const bool> values) {
  return write_plain_like(values, begin_column(PhysicalType::Boolean, values.size()));
}

}  // namespace korvat::recorder::parquet
