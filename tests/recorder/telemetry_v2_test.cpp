/*
 * Tests the version 2 lap file, which is laid out as a format byte of 2, a four-byte header
 * length, a CBOR header map and then a Parquet table. Expected header bytes are assembled by hand
 * with key, f64 and join, so they do not depend on the encoder under test. custom_header writes
 * maps the encoder would never produce, in order to reach the decoder's shape checks. Round trips
 * go through temporary files and read_lap_file_header, and a Python script reads a header
 * separately. Floats are written as 64-bit values, every NaN is written in one canonical pattern,
 * and negative zero is refused.
 */
#include "recorder/telemetry_v2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recorder/cbor.h"
#include "support/duckdb_reader.h"
#include "support/hex.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace korvat::recorder {
namespace {

using korvat::testing::from_hex;
using korvat::testing::TempDir;
using korvat::testing::to_hex;

// Hand-made pieces of the expected bytes, independent of the encoder.
std::string key(std::string_view text) {
  // 0x60 is the CBOR head for a text string, with the length in the low five bits. It is therefore
  // valid only for texts under 24 bytes, and every key and value passed here is shorter than that.
  std::vector<std::uint8_t> b{static_cast<std::uint8_t>(0x60 + text.size())};
  b.insert(b.end(), text.begin(), text.end());
  return to_hex(b);
}
// FB is the CBOR head of a 64-bit float. The hex goes through from_hex and to_hex so its spacing
// matches the encoder's hex output.
std::string f64(const char* hex16) { return "FB " + to_hex(from_hex(hex16)); }
const std::string ZERO = f64("0000000000000000");

// Pieces are joined with single spaces, the same separator that the hex of the encoded bytes uses.
std::string join(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}

// car, sim and world_record stay unset, and the other averages keep their zero defaults. The tyre
// compounds default to four empty texts, which encode as "84 60 60 60 60".
LapHeader minimal_header() {
  LapHeader h;
  h.track_name = "Spa";
  h.car_class = "GT3";
  h.track_length = 7004;
  h.fuel_capacity = 120;
  h.avg_ambient_temp = 25.5f;
  return h;
}

LapHeader full_header() {
  LapHeader h = minimal_header();
  h.tyre_compounds = {"Soft", "Soft", "Medium", "Medium"};
  h.car = "Porsche 911 GT3 R";
  h.sim = "ams2";
  h.world_record = WorldRecord{137.5f, std::array<float, 3>{40.25f, 50.5f, 46.75f}};
  return h;
}

std::string header_hex(const LapHeader& h) {
  auto bytes = encode_lap_header(h);
  return bytes ? to_hex(*bytes) : "error: " + bytes.error().message;
}

TEST(LapHeaderCbor, WithoutOptionalFieldsIsTwelveEntriesInCanonicalOrder) {
  // AC is a map of 12 entries. Keys are ordered shorter first, then bytewise among keys of the
  // same length: car_class (9) precedes track_name (10), and avg_track_temp precedes
  // avg_wind_dir_x because "t" < "w". As a worked float, 25.5 is 1.59375 × 2^4, which gives
  // exponent 1027 = 0x403 and mantissa bits 0x98..., hence 4039800000000000.
  const std::string expected = join({
      "AC",
      key("car_class"), key("GT3"),
      key("track_name"), key("Spa"),
      key("track_length"), "FB 40 BB 5C 00 00 00 00 00",
      key("fuel_capacity"), f64("405E000000000000"),
      key("avg_track_temp"), ZERO,
      key("avg_wind_dir_x"), ZERO,
      key("avg_wind_dir_y"), ZERO,
      key("avg_wind_speed"), ZERO,
      key("tyre_compounds"), "84 60 60 60 60",
      key("avg_ambient_temp"), f64("4039800000000000"),
      key("avg_rain_density"), ZERO,
      key("avg_snow_density"), ZERO,
  });
  EXPECT_EQ(header_hex(minimal_header()), expected);
  // 69 is the head of a 9-byte text, which confirms that the first key is car_class.
  EXPECT_EQ(expected.substr(0, 5), "AC 69");
}

TEST(LapHeaderCbor, WithEveryOptionalFieldIsFifteenEntriesStartingWithCarAndSim) {
  // Each optional present value is written as a one-entry map, A1 followed by the key "some" and
  // the value. car and sim are three bytes long, so they come first, and the map grows to 15
  // entries (AF).
  const std::string expected = join({
      "AF",
      key("car"), "A1", key("some"), key("Porsche 911 GT3 R"),
      key("sim"), "A1", key("some"), key("ams2"),
      key("car_class"), key("GT3"),
      key("track_name"), key("Spa"),
      key("track_length"), f64("40BB5C0000000000"),
      key("world_record"), "A1", key("some"), "A2",
      key("lap_time"), f64("4061300000000000"),
      key("sector_times"), "A1", key("some"), "83",
      f64("4044200000000000"), f64("4049400000000000"), f64("4047600000000000"),
      key("fuel_capacity"), f64("405E000000000000"),
      key("avg_track_temp"), ZERO,
      key("avg_wind_dir_x"), ZERO,
      key("avg_wind_dir_y"), ZERO,
      key("avg_wind_speed"), ZERO,
      key("tyre_compounds"), "84", key("Soft"), key("Soft"), key("Medium"), key("Medium"),
      key("avg_ambient_temp"), f64("4039800000000000"),
      key("avg_rain_density"), ZERO,
      key("avg_snow_density"), ZERO,
  });
  EXPECT_EQ(header_hex(full_header()), expected);
}

TEST(LapHeaderCbor, WorldRecordWithoutSectorsEndsWithNone) {
  LapHeader h = minimal_header();
  // A record without sectors writes sector_times as a one-entry map whose value is CBOR null (F6).
  // With world_record added the map has 13 entries, AD.
  h.world_record = WorldRecord{137.5f, std::nullopt};
  const std::string record = join({key("world_record"), "A1", key("some"), "A2", key("lap_time"),
                                   f64("4061300000000000"), key("sector_times"),
                                   "A1 64 6E 6F 6E 65 F6"});
  const std::string hex = header_hex(h);
  EXPECT_EQ(hex.substr(0, 2), "AD");
  EXPECT_NE(hex.find(record + " " + key("fuel_capacity")), std::string::npos) << hex;
}

TEST(LapHeaderCbor, EveryNanIsTheCanonicalQuietNan) {
  // The patterns cover quiet and signalling NaNs, both signs and a payload. Each must be written
  // as the single pattern 7FF8000000000000.
  for (std::uint32_t bits : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FABCDEFu, 0xFFFFFFFFu}) {
    LapHeader h = minimal_header();
    h.avg_track_temp = std::bit_cast<float>(bits);
    EXPECT_NE(header_hex(h).find(key("avg_track_temp") + " FB 7F F8 00 00 00 00 00 00"), std::string::npos)
        << std::hex << bits;
  }
}

// Infinities are not treated like NaN or negative zero. They are widened to their 64-bit patterns
// with the sign kept.
TEST(LapHeaderCbor, InfinitiesAreWrittenAsSuch) {
  LapHeader h = minimal_header();
  h.avg_wind_speed = std::numeric_limits<float>::infinity();
  h.avg_wind_dir_x = -std::numeric_limits<float>::infinity();
  const std::string hex = header_hex(h);
  EXPECT_NE(hex.find(key("avg_wind_speed") + " FB 7F F0 00 00 00 00 00 00"), std::string::npos);
  EXPECT_NE(hex.find(key("avg_wind_dir_x") + " FB FF F0 00 00 00 00 00 00"), std::string::npos);
}

// Every float field in the header, including both parts of the world record, is tried one at a
// time. Each must fail the whole file.
TEST(LapFile, NegativeZeroInAnyFloatFailsAndLeavesTheBufferUntouched) {
  using Set = std::function<void(LapHeader&)>;
  const std::pair<const char*, Set> fields[] = {
      {"track_length", [](LapHeader& h) { h.track_length = -0.0f; }},
      {"fuel_capacity", [](LapHeader& h) { h.fuel_capacity = -0.0f; }},
      {"avg_ambient_temp", [](LapHeader& h) { h.avg_ambient_temp = -0.0f; }},
      {"avg_track_temp", [](LapHeader& h) { h.avg_track_temp = -0.0f; }},
      {"avg_rain_density", [](LapHeader& h) { h.avg_rain_density = -0.0f; }},
      {"avg_snow_density", [](LapHeader& h) { h.avg_snow_density = -0.0f; }},
      {"avg_wind_speed", [](LapHeader& h) { h.avg_wind_speed = -0.0f; }},
      {"avg_wind_dir_x", [](LapHeader& h) { h.avg_wind_dir_x = -0.0f; }},
      {"avg_wind_dir_y", [](LapHeader& h) { h.avg_wind_dir_y = -0.0f; }},
      {"world record lap time", [](LapHeader& h) { h.world_record->lap_time = -0.0f; }},
      {"world record sector 3", [](LapHeader& h) { (*h.world_record->sector_times)[2] = -0.0f; }},
  };
  const std::vector<TelemetryFrame> frames(3);
  for (const auto& [name, set] : fields) {
    LapHeader h = full_header();
    set(h);
    // The 9, 8, 7 contents must survive a failed encode, so a failure never leaves a partly
    // written buffer behind.
    std::vector<std::uint8_t> out{9, 8, 7};
    Status s = encode_lap_file(h, frames, out);
    ASSERT_FALSE(s.ok()) << name;
    // rfind with position 0 acts as a starts-with check. The byte offset after "at" depends on the
    // field, so only the prefix and the suffix are compared.
    EXPECT_EQ(s.error().message.rfind("Failed to encode CBOR static header: cbor error at ", 0), 0u) << name;
    EXPECT_TRUE(s.error().message.ends_with(": negative zero forbidden")) << s.error().message;
    EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 8, 7})) << name;
  }
  LapHeader h = minimal_header();
  h.track_length = -0.0f;
  auto bytes = encode_lap_header(h);
  ASSERT_FALSE(bytes.ok());
  // The map head, the three entries before it in declared order and its key: 63 bytes.
  EXPECT_EQ(bytes.error().message, "Failed to encode CBOR static header: cbor error at 63: negative zero forbidden");
}

// Values other than NaN are compared bit for bit, so a flipped sign of zero or a lost denormal
// fails. NaN is only required to stay NaN because the encoder rewrites every NaN to one pattern.
void expect_same_float(float a, float b, const char* what) {
  if (std::isnan(a)) {
    EXPECT_TRUE(std::isnan(b)) << what;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b)) << what;
  }
}

void expect_same_header(const LapHeader& a, const LapHeader& b) {
  EXPECT_EQ(a.track_name, b.track_name);
  EXPECT_EQ(a.car_class, b.car_class);
  EXPECT_EQ(a.tyre_compounds, b.tyre_compounds);
  expect_same_float(a.track_length, b.track_length, "track_length");
  expect_same_float(a.fuel_capacity, b.fuel_capacity, "fuel_capacity");
  expect_same_float(a.avg_ambient_temp, b.avg_ambient_temp, "avg_ambient_temp");
  expect_same_float(a.avg_track_temp, b.avg_track_temp, "avg_track_temp");
  expect_same_float(a.avg_rain_density, b.avg_rain_density, "avg_rain_density");
  expect_same_float(a.avg_snow_density, b.avg_snow_density, "avg_snow_density");
  expect_same_float(a.avg_wind_speed, b.avg_wind_speed, "avg_wind_speed");
  expect_same_float(a.avg_wind_dir_x, b.avg_wind_dir_x, "avg_wind_dir_x");
  expect_same_float(a.avg_wind_dir_y, b.avg_wind_dir_y, "avg_wind_dir_y");
  EXPECT_EQ(a.car, b.car);
  EXPECT_EQ(a.sim, b.sim);
  // Asserting the presence first keeps the optional from being dereferenced when only one side
  // holds a world record.
  ASSERT_EQ(a.world_record.has_value(), b.world_record.has_value());
  if (a.world_record) {
    expect_same_float(a.world_record->lap_time, b.world_record->lap_time, "world record");
    ASSERT_EQ(a.world_record->sector_times.has_value(), b.world_record->sector_times.has_value());
    if (a.world_record->sector_times) {
      for (int i = 0; i < 3; ++i) {
        expect_same_float((*a.world_record->sector_times)[i], (*b.world_record->sector_times)[i], "sector");
      }
    }
  }
}

// Builds a whole lap file around the given number of default-constructed frames. An encode failure
// is recorded, but the output is still returned.
std::vector<std::uint8_t> lap_file_bytes(const LapHeader& h, std::size_t frames = 2) {
  std::vector<TelemetryFrame> f(frames);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_lap_file(h, f, out).ok());
  return out;
}

TEST(LapFile, LayoutIsFormatByteLengthHeaderThenTable) {
  const LapHeader h = full_header();
  const auto header = encode_lap_header(h);
  ASSERT_TRUE(header.ok());
  // A buffer already filled to capacity with 0xEE would fail the out[0] == 2 check below if the
  // encoder appended instead of replacing.
  std::vector<std::uint8_t> out(LAP_FILE_BUFFER_CAPACITY, 0xEE);  // old contents are cleared
  ASSERT_TRUE(encode_lap_file(h, std::vector<TelemetryFrame>(5), out).ok());
  // The file must at least hold the format byte, the four length bytes, the header and the two
  // four-byte Parquet magics.
  ASSERT_GT(out.size(), 5 + header->size() + 8);
  EXPECT_EQ(out[0], 2);
  std::uint32_t n;
  // The length is copied straight into a uint32, so it is read back in the machine's byte order.
  std::memcpy(&n, out.data() + 1, 4);
  EXPECT_EQ(n, header->size());
  EXPECT_TRUE(std::equal(header->begin(), header->end(), out.begin() + 5));
  // A Parquet table starts and ends with the magic PAR1. Finding it at 5 + n shows the table
  // begins right after the header.
  EXPECT_EQ(std::string(out.begin() + 5 + n, out.begin() + 9 + n), "PAR1");
  EXPECT_EQ(std::string(out.end() - 4, out.end()), "PAR1");
}

TEST(LapFile, HeaderReadBackEqualsTheOneWritten) {
  LapHeader with_nan = full_header();
  with_nan.avg_rain_density = std::numeric_limits<float>::quiet_NaN();
  with_nan.avg_snow_density = std::numeric_limits<float>::infinity();
  // denorm_min checks that the smallest subnormal survives the widening to float64 and back. 0.1f
  // checks that a value with no exact short decimal returns bit for bit.
  with_nan.avg_wind_dir_y = std::numeric_limits<float>::denorm_min();
  with_nan.avg_wind_dir_x = 0.1f;
  LapHeader no_sectors = minimal_header();
  no_sectors.world_record = WorldRecord{90.0f, std::nullopt};
  LapHeader utf8 = minimal_header();
  utf8.track_name = "N\xC3\xBC rburgring \xE2\x80\x93 GP";
  // A 300-byte car name needs a text head with a two-byte length, unlike every other text here.
  utf8.car = std::string(300, 'c');

  TempDir dir;
  int i = 0;
  for (const LapHeader& h : {minimal_header(), full_header(), with_nan, no_sectors, utf8}) {
    // The trace shows i before the increment, so it is zero-based while the file names start at
    // lap_1.
    SCOPED_TRACE(i);
    const auto path = dir / ("lap_" + std::to_string(++i) + ".parquet");
    korvat::testing::write_file(path, lap_file_bytes(h));
    auto back = read_lap_file_header(path);
    ASSERT_TRUE(back.has_value());
    expect_same_header(h, *back);
  }
}

TEST(LapFile, UnreadableHeadersGiveNoHeader) {
  const std::vector<std::uint8_t> good = lap_file_bytes(full_header());
  std::uint32_t n;
  std::memcpy(&n, good.data() + 1, 4);
  auto with_length = [&](std::uint32_t len) {
    auto b = good;
    std::memcpy(b.data() + 1, &len, 4);
    return b;
  };
  auto with_first = [&](std::uint8_t first) {
    auto b = good;
    b[0] = first;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // "length one past the file" makes 5 + length exceed the size by one. "too large" hands the
  // decoder the header plus the table's first byte, "too small" cuts the header by one byte, and
  // "zero length" gives it nothing at all.
  const Case cases[] = {
      {"format byte 1", with_first(1)},
      {"format byte 3", with_first(3)},
      {"four bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 4)},
      {"empty file", {}},
      {"length beyond the file", with_length(0xFFFFFFFFu)},
      {"length one past the file", with_length(static_cast<std::uint32_t>(good.size() - 4))},
      {"length one too large", with_length(n + 1)},  // the table's first byte left over
      {"length one too small", with_length(n - 1)},
      {"zero length", with_length(0)},
      {"header only, cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 5 + n / 2)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir / "lap.parquet";
    korvat::testing::write_file(path, c.bytes);
    EXPECT_FALSE(read_lap_file_header(path).has_value()) << c.name;
  }
  // A file that does not exist also yields an empty optional rather than an error.
  EXPECT_FALSE(read_lap_file_header(dir / "missing.parquet").has_value());

  // An extra byte between the header and the table is a byte left over for the decoder.
  const auto extra = std::span(good).subspan(5, n + 1);
  // The reported offset is n, the position right after the complete header item, where the extra
  // byte sits.
  auto r = decode_lap_header(extra);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            fmt::format("Failed to decode CBOR static header: cbor error at {}: trailing bytes after the item", n));
}

// A header map written entry by entry (the encoder sorts it), for bytes the agent never writes.
std::vector<std::uint8_t> custom_header(const std::function<void(cbor::Encoder&, std::size_t&)>& extra,
                                        const std::vector<std::string>& skip = {}) {
  // The base holds the twelve required keys with fixed values. Each entry pairs a key with a
  // lambda that writes its value.
  struct Entry {
    const char* key;
    std::function<void(cbor::Encoder&)> value;
  };
  const Entry base[] = {
      {"track_name", [](cbor::Encoder& e) { e.text("Spa"); }},
      {"car_class", [](cbor::Encoder& e) { e.text("GT3"); }},
      {"tyre_compounds",
       [](cbor::Encoder& e) {
         e.begin_array(4);
         for (int i = 0; i < 4; ++i) e.text("S");
         e.end_array();
       }},
      {"track_length", [](cbor::Encoder& e) { e.float64(7004); }},
      {"fuel_capacity", [](cbor::Encoder& e) { e.float64(100); }},
      {"avg_ambient_temp", [](cbor::Encoder& e) { e.float64(1); }},
      {"avg_track_temp", [](cbor::Encoder& e) { e.float64(2); }},
      {"avg_rain_density", [](cbor::Encoder& e) { e.float64(3); }},
      {"avg_snow_density", [](cbor::Encoder& e) { e.float64(4); }},
      {"avg_wind_speed", [](cbor::Encoder& e) { e.float64(5); }},
      {"avg_wind_dir_x", [](cbor::Encoder& e) { e.float64(6); }},
      {"avg_wind_dir_y", [](cbor::Encoder& e) { e.float64(7); }},
  };
  std::size_t extra_entries = 0;
  {
    // extra runs once on a throwaway encoder only to learn how many entries it adds, because the
    // map head needs the count before any entry is written. The count from the second run is
    // ignored.
    cbor::Encoder probe;
    extra(probe, extra_entries);
  }
  std::size_t count = extra_entries;
  // Each base key not named in skip adds one, since the bool converts to 0 or 1.
  for (const Entry& b : base) count += std::find(skip.begin(), skip.end(), b.key) == skip.end();
  cbor::Encoder e;
  e.begin_map(count);
  for (const Entry& b : base) {
    if (std::find(skip.begin(), skip.end(), b.key) != skip.end()) continue;
    e.text(b.key);
    b.value(e);
  }
  std::size_t ignored = 0;
  extra(e, ignored);
  e.end_map();
  auto bytes = std::move(e).finish();
  EXPECT_TRUE(bytes.ok()) << bytes.error().message;
  // On an encoding failure the function returns empty bytes, which the decoder would reject as a
  // different error.
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(LapHeaderCbor, DecoderSkipsUnknownKeysAndReadsNoneAsEmpty) {
  auto bytes = custom_header([](cbor::Encoder& e, std::size_t& n) {
    // There are three extra entries: an unknown key holding an array, car set to none, and a
    // world_record that has only a lap time.
    n = 3;
    e.text("weather_note");
    e.begin_array(1);
    e.text("dry");
    e.end_array();
    e.text("car");
    e.begin_map(1);
    e.text("none");
    e.null();
    e.end_map();
    e.text("world_record");
    e.begin_map(1);
    e.text("some");
    e.begin_map(1);  // sector_times left out entirely
    e.text("lap_time");
    e.float64(99.5);
    e.end_map();
    e.end_map();
  });
  auto h = decode_lap_header(bytes);
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(h->track_name, "Spa");
  EXPECT_FALSE(h->car.has_value());
  EXPECT_FALSE(h->sim.has_value());
  ASSERT_TRUE(h->world_record.has_value());
  EXPECT_EQ(h->world_record->lap_time, 99.5f);
  EXPECT_FALSE(h->world_record->sector_times.has_value());
  // avg_wind_dir_y comes from the base entries, which shows that decoding carries on past the
  // unknown key.
  EXPECT_EQ(h->avg_wind_dir_y, 7.0f);
}

TEST(LapHeaderCbor, DecoderRefusesHeadersOfTheWrongShape) {
  using Extra = std::function<void(cbor::Encoder&, std::size_t&)>;
  const Extra none = [](cbor::Encoder&, std::size_t&) {};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The wrapped form is a map under "none" that holds a text instead of null. The bare form is a
  // text with no wrapper. Both must be refused as not optional.
  auto some_text = [](const char* k, bool wrapped) {
    return Extra([=](cbor::Encoder& e, std::size_t& n) {
      n = 1;
      e.text(k);
      if (wrapped) {
        e.begin_map(1);
        e.text("none");
        e.text("x");
        e.end_map();
      } else {
        e.text("bare");
      }
    });
  };
  auto record_with_sectors = [](int count) {
    return Extra([=](cbor::Encoder& e, std::size_t& n) {
      n = 1;
      e.text("world_record");
      e.begin_map(1);
      e.text("some");
      e.begin_map(2);
      e.text("lap_time");
      e.float64(1);
      e.text("sector_times");
      e.begin_map(1);
      e.text("some");
      // begin_array takes a uint64 count, hence the cast from int.
      e.begin_array(static_cast<std::uint64_t>(count));
      for (int i = 0; i < count; ++i) e.float64(i + 1);
      e.end_array();
      e.end_map();
      e.end_map();
      e.end_map();
    });
  };
  auto short_tyres = [](cbor::Encoder& e, std::size_t& n) {
    n = 1;
    e.text("tyre_compounds");
    e.begin_array(3);
    for (int i = 0; i < 3; ++i) e.text("S");
    e.end_array();
  };
  auto length_as_text = [](cbor::Encoder& e, std::size_t& n) {
    n = 1;
    e.text("track_length");
    e.text("7004");
  };
  const std::string prefix = "Failed to decode CBOR static header: ";
  const Case cases[] = {
      {"missing track_name", custom_header(none, {"track_name"}), prefix + "missing key track_name"},
      {"missing average", custom_header(none, {"avg_wind_dir_y"}), prefix + "missing key avg_wind_dir_y"},
      {"track_length as text", custom_header(length_as_text, {"track_length"}),
       prefix + "track_length is not a 64-bit float"},
      {"three tyres", custom_header(short_tyres, {"tyre_compounds"}),
       prefix + "tyre_compounds must be an array of 4 texts"},
      {"two sectors", custom_header(record_with_sectors(2)), prefix + "sector_times must be an array of 3 floats"},
      {"four sectors", custom_header(record_with_sectors(4)), prefix + "sector_times must be an array of 3 floats"},
      {"bare optional", custom_header(some_text("car", false)), prefix + "car is not an optional value"},
      {"none with a value", custom_header(some_text("sim", true)), prefix + "sim is not an optional value"},
      {"not a map", from_hex("80"), prefix + "the header is not a map"},
      {"32-bit float", from_hex("A1 6C 74 72 61 63 6B 5F 6C 65 6E 67 74 68 FA 45 DA E0 00"),
       prefix + "cbor error at 14: float must be 64-bit"},
  };
  for (const Case& c : cases) {
    auto r = decode_lap_header(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The valid base decodes, so each case above fails for its own reason.
  EXPECT_TRUE(decode_lap_header(custom_header(none)).ok());
}

TEST(LapHeaderCbor, Cbor2ReadsTheHeaderOfALapFile) {
  LapHeader h = full_header();
  // A NaN with a sign and a payload must still reach the external reader as 7ff8000000000000.
  h.avg_rain_density = std::bit_cast<float>(0xFFC01234u);
  h.track_name = "N\xC3\xBC rburgring";
  TempDir dir;
  const auto path = dir / "lap_7.parquet";
  korvat::testing::write_file(path, lap_file_bytes(h));

  // The header is read back by a separate Python 3 program that reads CBOR on its own, not by this
  // codebase's decoder.
  auto run = korvat::testing::run_process(
      {"/usr/bin/python3", (korvat::testing::source_dir() / "tests/readers/read_cbor_header.py").string(),
       path.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = nlohmann::json::parse(run.out);
  auto f = [](const char* hex) { return nlohmann::json{{"f64", hex}}; };
  // f wraps a float's hex as {"f64": hex}. some turns a value into a list of one ["some", v] pair,
  // so maps appear as ordered pair lists and key order is checked too.
  auto some = [](nlohmann::json v) { return nlohmann::json::array({nlohmann::json::array({"some", v})}); };
  using nlohmann::json;
  const json expected = {
      {"format", 2},
      {"consumed_all", true},
      {"header", json::array({
          json::array({"car", some("Porsche 911 GT3 R")}),
          json::array({"sim", some("ams2")}),
          json::array({"car_class", "GT3"}),
          json::array({"track_name", "N\xC3\xBC rburgring"}),
          json::array({"track_length", f("40bb5c0000000000")}),
          json::array({"world_record", some(json::array({
              json::array({"lap_time", f("4061300000000000")}),
              json::array({"sector_times", some(json::array({f("4044200000000000"), f("4049400000000000"),
                                                              f("4047600000000000")}))}),
          }))}),
          json::array({"fuel_capacity", f("405e000000000000")}),
          json::array({"avg_track_temp", f("0000000000000000")}),
          json::array({"avg_wind_dir_x", f("0000000000000000")}),
          json::array({"avg_wind_dir_y", f("0000000000000000")}),
          json::array({"avg_wind_speed", f("0000000000000000")}),
          json::array({"tyre_compounds", json::array({"Soft", "Soft", "Medium", "Medium"})}),
          json::array({"avg_ambient_temp", f("4039800000000000")}),
          json::array({"avg_rain_density", f("7ff8000000000000")}),
          json::array({"avg_snow_density", f("0000000000000000")}),
      })},
  };
  // consumed_all being true means the script found nothing left over after the header item.
  EXPECT_EQ(got, expected) << got.dump(1);
}

}  // namespace
}  // namespace korvat::recorder
