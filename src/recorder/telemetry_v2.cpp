/*
 * Encodes and checks lap files. A lap file is one format byte, a little-endian u32 header length,
 * a LapHeader in CBOR, then a Parquet table of TelemetryFrames. The table schema is built from
 * TELEMETRY_FIELDS, and write_row_group gathers each field into reused ColumnBuffers one column at
 * a time before passing it to the row-group writer. encode_lap_header and HeaderReader mirror each
 * other: each optional becomes a one-entry map tagged "some" or "none". read_lap_file_header
 * decodes only the header, while check_lap_file also checks the Parquet magic bytes and footer
 * length at both ends of the table.
 */
#include "recorder/telemetry_v2.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "recorder/cbor.h"
#include "recorder/parquet/file_writer.h"

namespace korvat::recorder {
namespace {

// ---- The frame table ----

parquet::ColumnDescriptor column_for(const FieldInfo& field) {
  // Each field maps to one column. Its encoding is chosen from its kind, and for I32 fields also
  // from its name.
  parquet::ColumnDescriptor c;
  c.name = field.name;
  switch (field.kind) {
    case FieldKind::F32:
      c.type = parquet::PhysicalType::Float;
      // Byte-stream split puts byte k of every value next to each other, so the compressor sees
      // the similar bytes of nearby samples together.
      c.encoding = parquet::ColumnEncoding::ByteStreamSplit;
      break;
    case FieldKind::F64:
      c.type = parquet::PhysicalType::Double;
      c.encoding = parquet::ColumnEncoding::ByteStreamSplit;
      break;
    case FieldKind::I32:
      // The gear takes a handful of values; the rpm moves in small steps.
      c.type = parquet::PhysicalType::Int32;
      // Only the field named "gear" gets a dictionary; every other I32 field is delta-coded.
      c.encoding = c.name == "gear" ? parquet::ColumnEncoding::Dictionary
                                    : parquet::ColumnEncoding::DeltaBinaryPacked;
      break;
    case FieldKind::BOOL:
      c.type = parquet::PhysicalType::Boolean;
      c.encoding = parquet::ColumnEncoding::Rle;
      break;
  }
  return c;
}

parquet::WriterProperties frame_table_properties() {
  parquet::WriterProperties p;
  // The zstd level is the only property this table changes from the defaults.
  p.zstd_level = 7;
  return p;
}

// One column's values gathered from every frame into a contiguous array of its physical type;
// the arrays are reused column after column, so only one column is held at a time.
struct ColumnBuffers {
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<std::int32_t> i32;
  // flags only grows; flag_capacity records its length, so a shorter later table reuses it.
  std::unique_ptr<bool[]> flags;  // not std::vector<bool>: the writer needs contiguous bools
  std::size_t flag_capacity = 0;

  // The overloads let collect_column pick the buffer for T through a null T*, without naming each
  // type.
  std::vector<float>& of(float*) { return f32; }
  std::vector<double>& of(double*) { return f64; }
  std::vector<std::int32_t>& of(std::int32_t*) { return i32; }
};

template <class T>
std::span<const T> collect_column(std::span<const TelemetryFrame> frames, T TelemetryFrame::*field,
                                  ColumnBuffers& buffers) {
  std::vector<T>& buffer = buffers.of(static_cast<T*>(nullptr));
  // Buffers are reused, so a column of the same type as the previous one costs no allocation.
  buffer.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) buffer[i] = frames[i].*field;
  // The span points into a reused buffer. The writer must finish with it before the next column of
  // the same type is collected.
  return buffer;
}

std::span<const bool> collect_column(std::span<const TelemetryFrame> frames, bool TelemetryFrame::*field,
                                     ColumnBuffers& buffers) {
  // The array is replaced only when the frames outnumber its length. The loop below overwrites
  // every slot that the span covers.
  if (buffers.flag_capacity < frames.size()) {
    buffers.flags = std::make_unique<bool[]>(frames.size());
    buffers.flag_capacity = frames.size();
  }
  for (std::size_t i = 0; i < frames.size(); ++i) buffers.flags[i] = frames[i].*field;
  return {buffers.flags.get(), frames.size()};
}

// ---- The CBOR header ----

constexpr std::string_view ENCODE_ERROR = "Failed to encode CBOR static header: {}";
constexpr std::string_view DECODE_ERROR = "Failed to decode CBOR static header: {}";

// The tagged form {"some": value} is the one that HeaderReader::optional expects.
void write_some_text(cbor::Encoder& e, const std::string& value) {
  e.begin_map(1);
  e.text("some");
  e.text(value);
  e.end_map();
}

// Writes {"some": {"lap_time": t, "sector_times": {"some": [a, b, c]}}}. Without sector times the
// inner map is {"none": null}.
void write_world_record(cbor::Encoder& e, const WorldRecord& record) {
  e.begin_map(1);
  e.text("some");
  e.begin_map(2);
  e.text("lap_time");
  e.float32(record.lap_time);
  e.text("sector_times");
  e.begin_map(1);
  if (record.sector_times) {
    e.text("some");
    e.begin_array(3);
    for (float t : *record.sector_times) e.float32(t);
    e.end_array();
  } else {
    e.text("none");
    e.null();
  }
  e.end_map();
  e.end_map();
  e.end_map();
}

// Reading: each helper returns false with `error` set when the value is not what the header holds.
struct HeaderReader {
  std::string error;

  // Returning false lets each check end with `return fail(...)`, and the first failure sets the
  // error.
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  const cbor::Value* required(const cbor::Value& map, std::string_view key) {
    const cbor::Value* v = map.find(key);
    // The null pointer is still returned, and callers test it after the error is set.
    if (v == nullptr) fail(fmt::format("missing key {}", key));
    return v;
  }

  bool as_text(const cbor::Value& v, std::string_view key, std::string& out) {
    if (v.type != cbor::Type::Text) return fail(fmt::format("{} is not a text", key));
    out.assign(v.bytes);
    return true;
  }

  bool as_float(const cbor::Value& v, std::string_view key, float& out) {
    // Only a CBOR float is accepted, so an integer written for a float key fails. The value is
    // narrowed to float.
    if (v.type != cbor::Type::Float) return fail(fmt::format("{} is not a 64-bit float", key));
    out = static_cast<float>(v.real);
    return true;
  }

  bool text(const cbor::Value& map, std::string_view key, std::string& out) {
    const cbor::Value* v = required(map, key);
    return v != nullptr && as_text(*v, key, out);
  }

  bool real(const cbor::Value& map, std::string_view key, float& out) {
    const cbor::Value* v = required(map, key);
    return v != nullptr && as_float(*v, key, out);
  }

  // {"some": v} gives v, {"none": null} or a missing key gives nothing.
  bool optional(const cbor::Value& map, std::string_view key, const cbor::Value*& out) {
    // out is reset first, so a missing key or a "none" leaves the caller with nullptr.
    out = nullptr;
    const cbor::Value* v = map.find(key);
    if (v == nullptr) return true;
    // Only a one-entry map with a text key counts as an optional value; anything else is an error.
    if (v->type != cbor::Type::Map || v->entries.size() != 1 ||
        v->entries[0].first.type != cbor::Type::Text) {
      return fail(fmt::format("{} is not an optional value", key));
    }
    const auto& [tag, value] = v->entries[0];
    if (tag.bytes == "some") {
      out = &value;
      return true;
    }
    // "none" must pair with null. Any other tag, or "none" with a value, is rejected.
    if (tag.bytes == "none" && value.type == cbor::Type::Null) return true;
    return fail(fmt::format("{} is not an optional value", key));
  }

  template <std::size_t N>
  bool float_array(const cbor::Value& v, std::string_view key, std::array<float, N>& out) {
    // The array must have exactly N items, and each item must be a float.
    if (v.type != cbor::Type::Array || v.items.size() != N) {
      return fail(fmt::format("{} must be an array of {} floats", key, N));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!as_float(v.items[i], key, out[i])) return false;
    }
    return true;
  }

  // The header is read in encoding order and stops at the first failure. Keys it does not look for
  // are not rejected.
  bool header(const cbor::Value& root, LapHeader& h) {
    if (root.type != cbor::Type::Map) return fail("the header is not a map");
    if (!text(root, "track_name", h.track_name) || !text(root, "car_class", h.car_class)) return false;

    const cbor::Value* tyres = required(root, "tyre_compounds");
    if (tyres == nullptr) return false;
    if (tyres->type != cbor::Type::Array || tyres->items.size() != 4) {
      return fail("tyre_compounds must be an array of 4 texts");
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!as_text(tyres->items[i], "tyre_compounds", h.tyre_compounds[i])) return false;
    }

    if (!real(root, "track_length", h.track_length) || !real(root, "fuel_capacity", h.fuel_capacity) ||
        !real(root, "avg_ambient_temp", h.avg_ambient_temp) ||
        !real(root, "avg_track_temp", h.avg_track_temp) ||
        !real(root, "avg_rain_density", h.avg_rain_density) ||
        !real(root, "avg_snow_density", h.avg_snow_density) ||
        !real(root, "avg_wind_speed", h.avg_wind_speed) ||
        !real(root, "avg_wind_dir_x", h.avg_wind_dir_x) ||
        !real(root, "avg_wind_dir_y", h.avg_wind_dir_y)) {
      return false;
    }

    const cbor::Value* v = nullptr;
    if (!optional(root, "car", v)) return false;
    // car is engaged before its text is read. After a failure, the caller discards the whole
    // header.
    if (v != nullptr && !as_text(*v, "car", h.car.emplace())) return false;
    if (!optional(root, "sim", v)) return false;
    if (v != nullptr && !as_text(*v, "sim", h.sim.emplace())) return false;

    if (!optional(root, "world_record", v)) return false;
    if (v != nullptr) {
      if (v->type != cbor::Type::Map) return fail("world_record is not a map");
      // world_record is engaged before its fields are checked, for the same reason as car.
      WorldRecord& wr = h.world_record.emplace();
      if (!real(*v, "lap_time", wr.lap_time)) return false;
      const cbor::Value* sectors = nullptr;
      if (!optional(*v, "sector_times", sectors)) return false;
      if (sectors != nullptr && !float_array(*sectors, "sector_times", wr.sector_times.emplace())) {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

const parquet::Schema& TelemetryFrame::schema() {
  // A function-local static is built once, and the language makes that first build safe under
  // concurrent calls.
  static const parquet::Schema schema = [] {
    parquet::Schema s;
    s.root_name = "telemetry_frame";
    // TELEMETRY_FIELDS has the same order as the X-macro in write_row_group, so column i of the
    // schema receives field i.
    for (const FieldInfo& f : TELEMETRY_FIELDS) s.columns.push_back(column_for(f));
    return s;
  }();
  return schema;
}

Status TelemetryFrame::write_row_group(std::span<const TelemetryFrame> frames,
                                       parquet::RowGroupWriter& writer) {
  // One set of buffers serves all 79 columns, so at most one column per physical type is held at a
  // time.
  ColumnBuffers buffers;
#define KORVAT_WRITE_COLUMN(name, kind)                                                          \
  if (Status s = writer.write_column(collect_column(frames, &TelemetryFrame::name, buffers)); !s) { \
    return s;                                                                                    \
  }
  // This expands to one write_column per field, in declared order, and returns the first failing
  // Status.
  KORVAT_TELEMETRY_FIELDS(KORVAT_WRITE_COLUMN)
#undef KORVAT_WRITE_COLUMN
  return {};
}

Result<std::vector<std::uint8_t>> encode_lap_header(const LapHeader& h) {
  cbor::Encoder e;
  // 12 covers track_name, car_class, tyre_compounds and the nine floats, and each optional that is
  // present adds one. A header with car and world_record has 14 entries.
  const std::uint64_t entries = 12 + (h.car ? 1 : 0) + (h.sim ? 1 : 0) + (h.world_record ? 1 : 0);
  // Written in declared order; the encoder puts the entries into canonical order.
  e.begin_map(entries);
  e.text("track_name");
  e.text(h.track_name);
  e.text("car_class");
  e.text(h.car_class);
  e.text("tyre_compounds");
  e.begin_array(4);
  for (const std::string& compound : h.tyre_compounds) e.text(compound);
  e.end_array();
  const std::pair<std::string_view, float> reals[] = {
      {"track_length", h.track_length},         {"fuel_capacity", h.fuel_capacity},
      {"avg_ambient_temp", h.avg_ambient_temp}, {"avg_track_temp", h.avg_track_temp},
      {"avg_rain_density", h.avg_rain_density}, {"avg_snow_density", h.avg_snow_density},
      {"avg_wind_speed", h.avg_wind_speed},     {"avg_wind_dir_x", h.avg_wind_dir_x},
      {"avg_wind_dir_y", h.avg_wind_dir_y},
  };
  for (const auto& [key, value] : reals) {
    e.text(key);
    // Floats are stored as 32-bit CBOR values; the reader narrows them back to float.
    e.float32(value);
  }
  if (h.car) {
    e.text("car");
    write_some_text(e, *h.car);
  }
  if (h.sim) {
    e.text("sim");
    write_some_text(e, *h.sim);
  }
  if (h.world_record) {
    e.text("world_record");
    write_world_record(e, *h.world_record);
  }
  e.end_map();
  // The encoder reports its errors only here; the calls above return nothing.
  auto bytes = std::move(e).finish();
  if (!bytes) return make_error(fmt::format(fmt::runtime(ENCODE_ERROR), bytes.error().message));
  return bytes;
}

Result<LapHeader> decode_lap_header(std::span<const std::uint8_t> bytes) {
  // The decode limits are scaled to the input length.
  auto value = cbor::decode(bytes, cbor::DecodeLimits::for_input(bytes.size()));
  if (!value) return make_error(fmt::format(fmt::runtime(DECODE_ERROR), value.error().message));
  HeaderReader reader;
  LapHeader header;
  if (!reader.header(*value, header)) {
    return make_error(fmt::format(fmt::runtime(DECODE_ERROR), reader.error));
  }
  return header;
}

Status write_frame_table(std::span<const TelemetryFrame> frames, std::vector<std::uint8_t>& out) {
  parquet::FileWriter file(out, TelemetryFrame::schema(), frame_table_properties());
  auto row_group = file.append_row_group();
  // The file is built in this order: append a row group, fill it, close the row group, close the
  // file. The first failure ends it.
  if (!row_group) return row_group.take_error();
  if (Status s = TelemetryFrame::write_row_group(frames, **row_group); !s) return s;
  if (Status s = file.close_row_group(); !s) return s;
  return file.close();
}

Status encode_lap_file(const LapHeader& header, std::span<const TelemetryFrame> frames,
                       std::vector<std::uint8_t>& out) {
  auto cbor_header = encode_lap_header(header);
  if (!cbor_header) return cbor_header.take_error();
  const auto n = static_cast<std::uint32_t>(cbor_header->size());
  // out is cleared, then receives the prefix and header. write_frame_table is given out with these
  // already in place.
  out.clear();
  out.push_back(LAP_FILE_FORMAT_VERSION);
  // The length is written little-endian, so n = 300 gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), cbor_header->begin(), cbor_header->end());
  return write_frame_table(frames, out);
}

// Any failure, whether of opening, reading, format or decoding, gives nothing, without a reason;
// check_lap_file reports reasons.
std::optional<LapHeader> read_lap_file_header(const std::filesystem::path& lap_file) {
  std::ifstream in(platform::system_path(lap_file), std::ios::binary);
  if (!in) return std::nullopt;
  auto info = platform::file_info(lap_file);
  if (!info) return std::nullopt;
  const std::uintmax_t size = info->size;

  std::uint8_t prefix[5];
  if (!in.read(reinterpret_cast<char*>(prefix), sizeof prefix)) return std::nullopt;
  if (prefix[0] != LAP_FILE_FORMAT_VERSION) return std::nullopt;
  // The length is read little-endian, matching encode_lap_file.
  const std::uint32_t n = static_cast<std::uint32_t>(prefix[1]) | static_cast<std::uint32_t>(prefix[2]) << 8 |
                          static_cast<std::uint32_t>(prefix[3]) << 16 |
                          static_cast<std::uint32_t>(prefix[4]) << 24;
  // Nothing is reserved for a length the file cannot hold.
  if (size < sizeof prefix || n > size - sizeof prefix) return std::nullopt;
  std::vector<std::uint8_t> bytes(n);
  if (n > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n))) {
    return std::nullopt;
  }
  auto header = decode_lap_header(bytes);
  if (!header) return std::nullopt;
  return std::move(header).value();
}

LapFileCheck check_lap_file(const std::filesystem::path& lap_file) {
  using Kind = LapFileCheck::Kind;
  const auto unreadable = [](std::string problem) {
    return LapFileCheck{Kind::Unreadable, std::nullopt, std::move(problem)};
  };
  const auto damaged = [](std::string problem) {
    return LapFileCheck{Kind::Damaged, std::nullopt, std::move(problem)};
  };
  // errno is cleared so that a nonzero value after a failed open comes from that open.
  errno = 0;
  std::ifstream in(platform::system_path(lap_file), std::ios::binary);
  if (!in) return unreadable(errno != 0 ? platform::errno_text(errno) : "it cannot be opened");
  auto info = platform::file_info(lap_file);
  if (!info) return unreadable(info.error().message);
  if (info->kind != platform::FileKind::File) return unreadable("it is not a file");
  const std::uintmax_t size = info->size;
  // Stream flags are cleared before each seek, so one failed read does not block the next.
  auto read_at = [&](std::uintmax_t offset, std::uint8_t* out, std::size_t n) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n)));
  };
  const std::string read_failed = "a read of it failed";
  auto u32_le = [](const std::uint8_t* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  };

  // A file cut to nothing is no lap, whatever its format was to be.
  if (size == 0) return damaged(EMPTY_LAP_FILE_PROBLEM);
  // Only a file that says it is format 2 is held to that format; any other is sent as it is.
  std::uint8_t prefix[5];
  if (!read_at(0, prefix, 1)) return unreadable(read_failed);
  // A file with another first byte is not checked further and carries no header.
  if (prefix[0] != LAP_FILE_FORMAT_VERSION)
    return LapFileCheck{Kind::OtherFormat, std::nullopt, fmt::format("its first byte is {}", prefix[0])};
  // The first byte matches, but the length field does not fit.
  if (size < sizeof prefix) return damaged(fmt::format("{} bytes, too short for a lap file", size));
  if (!read_at(0, prefix, sizeof prefix)) return unreadable(read_failed);
  const std::uint32_t n = u32_le(prefix + 1);
  // size is at least 5 here, so the subtraction cannot wrap. A length past the end means the file
  // is damaged, and nothing is allocated for it.
  if (n > size - sizeof prefix)
    return damaged(fmt::format("a header of {} bytes in a file of {} bytes", n, size));
  std::vector<std::uint8_t> header_bytes(n);
  if (n > 0 && !read_at(sizeof prefix, header_bytes.data(), n)) return unreadable(read_failed);
  auto header = decode_lap_header(header_bytes);
  // A header that fails to decode marks the file as damaged, with the decoder's message.
  if (!header) return damaged(header.error().message);

  // The table: "PAR1", the pages, the footer, the footer's u32 LE length and "PAR1" again.
  static constexpr std::uint8_t MAGIC[4] = {'P', 'A', 'R', '1'};
  const std::uintmax_t table_start = sizeof prefix + n;
  const std::uintmax_t table_size = size - table_start;
  const std::string no_footer = "the frame table has no Parquet footer";
  // 12 bytes is the smallest table: four bytes of leading magic, four of footer length and four of
  // trailing magic.
  if (table_size < 12) return damaged(no_footer);
  std::uint8_t lead[4];
  std::uint8_t tail[8];
  if (!read_at(table_start, lead, 4) || !read_at(size - 8, tail, 8)) return unreadable(read_failed);
  // The footer length must be nonzero and fit between the leading magic and the last 8 bytes, so a
  // 100-byte table allows at most 88. The pages and the footer themselves are not parsed.
  if (!std::equal(lead, lead + 4, MAGIC) || !std::equal(tail + 4, tail + 8, MAGIC) ||
      u32_le(tail) == 0 || u32_le(tail) > table_size - 12)
    return damaged(no_footer);
  // Whole is returned with the decoded header.
  return LapFileCheck{Kind::Whole, std::move(header).value(), {}};
}

}  // namespace korvat::recorder
