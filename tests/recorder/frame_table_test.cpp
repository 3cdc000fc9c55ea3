/*
 * Round-trips synthetic telemetry frames through encode_lap_file and reads the Parquet table
 * inside the lap file back with DuckDB. It checks the file metadata, schema, per-column encoding,
 * compression and statistics, and compares every cell with the frames bit for bit. make_frames
 * generates the inputs, and the kind helpers give the expected type names, encodings and value
 * widths. expected_bounds, parse_bound and expect_bounds compare the column statistics. The suite
 * runs at 0, 1, 6000 and 40000 frames, and only the largest plants extreme integers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <random>
#include <string>
#include <vector>

#include "recorder/telemetry_v2.h"
#include "support/duckdb_reader.h"
#include "support/temp_dir.h"

namespace korvat::recorder {
namespace {

using korvat::testing::DuckDbTable;
using korvat::testing::TempDir;

// DuckDB's BIGINT columns reach JSON as decimal texts.
std::int64_t number(const nlohmann::json& j) {
  // Accepts either form, so the checks hold whichever way a count arrives.
  return j.is_string() ? std::stoll(j.get<std::string>()) : j.get<std::int64_t>();
}

// Byte width of one value of the kind, used to step through the raw column bytes the reader
// returns.
std::size_t width_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::F32:
    case FieldKind::I32:
      return 4;
    case FieldKind::F64:
      return 8;
    case FieldKind::BOOL:
      return 1;
  }
  return 0;
}

const char* parquet_type_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::F32:
      return "FLOAT";
    case FieldKind::F64:
      return "DOUBLE";
    case FieldKind::I32:
      return "INT32";
    case FieldKind::BOOL:
      return "BOOLEAN";
  }
  return "";
}

const char* duckdb_type_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::F32:
      return "FLOAT";
    case FieldKind::F64:
      return "DOUBLE";
    case FieldKind::I32:
      return "INTEGER";
    case FieldKind::BOOL:
      return "BOOLEAN";
  }
  return "";
}

// The expected encoding list as text: booleans use RLE, the gear column is dictionary-encoded,
// other integers are delta-packed and all floats are byte-stream-split.
std::string encodings_of(const FieldInfo& f) {
  if (f.kind == FieldKind::BOOL) return "RLE";
  if (f.kind == FieldKind::I32) return std::string(f.name) == "gear" ? "PLAIN, RLE_DICTIONARY" : "DELTA_BINARY_PACKED";
  return "BYTE_STREAM_SPLIT";
}

// Smooth signals with noise, and now and then the values a careless writer gets wrong: NaNs with
// payloads (signalling ones too), infinities, negative zero, subnormals, extreme integers.
std::vector<TelemetryFrame> make_frames(std::size_t n) {
  // The seed comes from n, so each frame count yields the same frames on every run.
  std::mt19937 rng(static_cast<unsigned>(n) + 17);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  const float specials[] = {
      std::bit_cast<float>(0x7FC00000u), std::bit_cast<float>(0x7FC12345u),
      std::bit_cast<float>(0x7F800001u), std::bit_cast<float>(0xFFC00000u),
      std::bit_cast<float>(0xFFABCDEFu), std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(), -0.0f,
      std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
      std::numeric_limits<float>::lowest()};
  const double double_specials[] = {std::bit_cast<double>(0x7FF0000000000001ull),
                                    std::bit_cast<double>(0xFFF8000000000abcull), -0.0,
                                    std::numeric_limits<double>::infinity(), 1e-310};
  const bool wide = n >= 40000;
  std::vector<TelemetryFrame> frames(n);
  bool flag = false;
  std::size_t run_left = 0;
  for (std::size_t i = 0; i < n; ++i) {
    TelemetryFrame& f = frames[i];
    auto* base = reinterpret_cast<unsigned char*>(&f);
    std::size_t k = 0;
    for (const FieldInfo& field : TELEMETRY_FIELDS) {
      unsigned char* p = base + field.offset;
      // k counts every field, not only floats, so the k % 9 test picks fixed positions in the
      // field list.
      ++k;
      if (field.kind == FieldKind::F32) {
        float v = (k % 9 == 0) ? 0.0f  // columns that stay constant, as many do for a game
                               : static_cast<float>(std::sin(static_cast<double>(i) * 0.003 * static_cast<double>(k)) * 100.0) + noise(rng);
        // About one float in 61 is swapped for a special, constant columns included.
        if (rng() % 61 == 0) v = specials[rng() % std::size(specials)];
        std::memcpy(p, &v, 4);
      } else if (field.kind == FieldKind::F64) {
        double v = static_cast<double>(i) / static_cast<double>(n);
        // Doubles ramp from 0 towards 1 across the lap, and about one in 97 is replaced by a
        // special.
        if (rng() % 97 == 0) v = double_specials[rng() % std::size(double_specials)];
        std::memcpy(p, &v, 8);
      }
    }
    // Gear steps through -1 to 6, changing every 300 frames.
    f.gear = static_cast<std::int32_t>((i / 300) % 8) - 1;
    // 5000 + 4000 sin lies in 1000 to 9000, so rpm stays within 1800 to 9849 once the 800 offset
    // and up to 49 of noise are added.
    f.rpm = 800 + static_cast<std::int32_t>(5000 + 4000 * std::sin(static_cast<double>(i) * 0.01)) +
            static_cast<std::int32_t>(rng() % 50);
    // Only inputs of 40000 frames or more plant the int32 extremes, so the smaller cases keep rpm
    // and gear in their usual ranges.
    if (wide && rng() % 101 == 0) {
      const std::int32_t extremes[] = {std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), 0, -1,
                                       static_cast<std::int32_t>(rng())};
      f.rpm = extremes[rng() % 5];
      f.gear = extremes[rng() % 5];
    }
    if (run_left == 0) {
      flag = !flag;
      // drs_available flips in runs of 1 to 40 or 1 to 5 frames, giving the boolean column both
      // long and short runs.
      run_left = 1 + rng() % (rng() % 2 ? 40 : 5);
    }
    --run_left;
    f.drs_available = flag;
    // drs_active is false through each even thousand of frames and true for about a third of the
    // frames in the odd thousands.
    f.drs_active = (i / 1000) % 2 ? (rng() % 3 == 0) : false;
  }
  return frames;
}

// The statistics a reader may prune with: NaN never a bound, a zero minimum as -0.0 and a zero
// maximum as +0.0; no bounds when no value counts.
template <class T>
std::optional<std::pair<T, T>> expected_bounds(const std::vector<TelemetryFrame>& frames, std::size_t offset) {
  std::optional<std::pair<T, T>> b;
  for (const TelemetryFrame& f : frames) {
    T v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&f) + offset, sizeof v);
    if constexpr (std::is_floating_point_v<T>) {
      // NaN is skipped, so a column holding only NaNs yields no bounds.
      if (std::isnan(v)) continue;
    }
    if (!b) {
      b.emplace(v, v);
    } else {
      b->first = std::min(b->first, v);
      b->second = std::max(b->second, v);
    }
  }
  if constexpr (std::is_floating_point_v<T>) {
    // std::min and std::max treat -0.0 and +0.0 as equal, so the sign of a zero bound would depend
    // on frame order; fixing it here matches the expected statistic.
    if (b && b->first == 0) b->first = -T(0);
    if (b && b->second == 0) b->second = T(0);
  }
  return b;
}

template <class T>
T parse_bound(const nlohmann::json& j) {
  // Bounds arrive as text and are parsed back to their own type so the comparison can be bitwise.
  const std::string text = j.get<std::string>();
  if constexpr (std::is_same_v<T, float>) return std::strtof(text.c_str(), nullptr);
  if constexpr (std::is_same_v<T, double>) return std::strtod(text.c_str(), nullptr);
  if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<std::int32_t>(std::stol(text));
  if constexpr (std::is_same_v<T, bool>) return text == "true";
}

template <class T>
void expect_bounds(const std::vector<TelemetryFrame>& frames, const FieldInfo& f, const nlohmann::json& m) {
  const auto b = expected_bounds<T>(frames, f.offset);
  // With no counted value, as in the 0-frame case, neither bound may be present.
  if (!b) {
    EXPECT_TRUE(m["stats_min_value"].is_null()) << m["stats_min_value"];
    EXPECT_TRUE(m["stats_max_value"].is_null()) << m["stats_max_value"];
    return;
  }
  // DuckDB shows an infinite bound as unknown.
  auto check = [](const nlohmann::json& shown, T expected) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isinf(expected) && shown.is_null()) return;
    }
    ASSERT_FALSE(shown.is_null());
    const T got = parse_bound<T>(shown);
    // memcmp rather than == so -0.0 and +0.0 are told apart.
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof(T)), 0) << shown;
  };
  check(m["stats_min_value"], b->first);
  check(m["stats_max_value"], b->second);
}

class FrameTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrameTable, DuckDbReadsEveryValueSchemaAndEncoding) {
  const std::size_t n = GetParam();
  const std::vector<TelemetryFrame> frames = make_frames(n);
  LapHeader header;
  header.track_name = "Test Ring";
  std::vector<std::uint8_t> lap;
  ASSERT_TRUE(encode_lap_file(header, frames, lap).ok());

  // The table is the tail of the lap file from its leading magic and a Parquet file by itself.
  ASSERT_GE(lap.size(), 13u);
  std::uint32_t header_len;
  // The length is read in host byte order from bytes 1 to 4, and the table begins right after the
  // header, at 5 + header_len.
  std::memcpy(&header_len, lap.data() + 1, 4);
  const std::size_t table_start = 5 + header_len;
  ASSERT_EQ(std::string(lap.begin() + static_cast<std::ptrdiff_t>(table_start),
                        lap.begin() + static_cast<std::ptrdiff_t>(table_start + 4)),
            "PAR1");
  ASSERT_EQ(std::string(lap.end() - 4, lap.end()), "PAR1");
  TempDir dir;
  const auto parquet_path = dir / "table.parquet";
  // Only the table part is written out, so DuckDB reads it as a standalone Parquet file.
  korvat::testing::write_file(parquet_path, std::span(lap).subspan(table_start));

  auto read = korvat::testing::read_parquet_with_duckdb(parquet_path);
  ASSERT_TRUE(read.ok()) << read.error().message;
  const DuckDbTable& t = *read;

  EXPECT_EQ(number(t.file["num_rows"]), static_cast<std::int64_t>(n));
  EXPECT_EQ(number(t.file["num_row_groups"]), 1);
  EXPECT_EQ(t.file["created_by"].get<std::string>().rfind("korvat-parquet version ", 0), 0u)
      << t.file.dump();
  // The writer must add no key-value metadata to the Parquet footer.
  EXPECT_TRUE(t.key_value_metadata.empty()) << t.key_value_metadata.dump();

  // Schema: the root and 79 required primitive leaves in frame order, no logical types or ids.
  ASSERT_EQ(t.schema.size(), TELEMETRY_FIELD_COUNT + 1);
  EXPECT_EQ(number(t.schema[0]["num_children"]), 79);
  for (std::size_t c = 0; c < TELEMETRY_FIELD_COUNT; ++c) {
    const FieldInfo& f = TELEMETRY_FIELDS[c];
    const auto& s = t.schema[c + 1];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(s["name"], f.name);
    EXPECT_EQ(s["type"], parquet_type_of(f.kind));
    EXPECT_EQ(s["repetition_type"], "REQUIRED");
    EXPECT_TRUE(s["converted_type"].is_null());
    EXPECT_TRUE(s["logical_type"].is_null());
    EXPECT_TRUE(s["field_id"].is_null());
  }

  // One row group; per column ZSTD, the chosen encoding, a dictionary page only for the gear.
  ASSERT_EQ(t.columns.size(), TELEMETRY_FIELD_COUNT);
  for (std::size_t c = 0; c < TELEMETRY_FIELD_COUNT; ++c) {
    const FieldInfo& f = TELEMETRY_FIELDS[c];
    const auto& m = t.columns[c];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(number(m["row_group_id"]), 0);
    EXPECT_EQ(number(m["row_group_num_rows"]), static_cast<std::int64_t>(n));
    EXPECT_EQ(m["path_in_schema"], f.name);
    EXPECT_EQ(m["compression"], "ZSTD");
    EXPECT_EQ(m["encodings"], encodings_of(f));
    // Only the gear column may have a dictionary page offset.
    EXPECT_EQ(m["dictionary_page_offset"].is_null(), std::string(f.name) != "gear") << m.dump();
    EXPECT_EQ(number(m["num_values"]), static_cast<std::int64_t>(n));
    // No column may report nulls.
    EXPECT_EQ(number(m["stats_null_count"]), 0);
    switch (f.kind) {
      case FieldKind::F32:
        expect_bounds<float>(frames, f, m);
        break;
      case FieldKind::F64:
        expect_bounds<double>(frames, f, m);
        break;
      case FieldKind::I32:
        expect_bounds<std::int32_t>(frames, f, m);
        break;
      case FieldKind::BOOL:
        expect_bounds<bool>(frames, f, m);
        break;
    }
  }

  // Every cell, bit for bit (NaN payloads included).
  ASSERT_EQ(t.row_count, n);
  EXPECT_EQ(t.null_count, 0u);
  ASSERT_EQ(t.values.size(), TELEMETRY_FIELD_COUNT);
  for (std::size_t c = 0; c < TELEMETRY_FIELD_COUNT; ++c) {
    const FieldInfo& f = TELEMETRY_FIELDS[c];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(t.result_names[c], f.name);
    EXPECT_EQ(t.result_types[c], duckdb_type_of(f.kind));
    const std::size_t w = width_of(f.kind);
    // Each column arrives as packed raw values, n times the width in bytes.
    ASSERT_EQ(t.values[c].size(), n * w);
    for (std::size_t i = 0; i < n; ++i) {
      const auto* expected = reinterpret_cast<const unsigned char*>(&frames[i]) + f.offset;
      // Stops at the first differing row of a column, so one bad column yields one failure rather
      // than thousands.
      if (std::memcmp(expected, t.values[c].data() + i * w, w) != 0) {
        ADD_FAILURE() << "row " << i << " differs";
        break;
      }
    }
  }
}

// 40000 frames is the only size that plants extreme integers, and 0 frames checks an empty table
// whose statistics have no bounds.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameTable, ::testing::Values(0, 1, 6000, 40000),
                         [](const auto& param_info) { return std::to_string(param_info.param) + "Frames"; });

}  // namespace
}  // namespace korvat::recorder
