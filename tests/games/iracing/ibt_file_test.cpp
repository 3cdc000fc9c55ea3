/*
 * Checks open_ibt_file, which validates an .ibt header and yields an OpenedIbt with the record
 * count, tick rate, session info and variable locations. It also checks next_record and the typed
 * variable readers. Malformed headers are table-driven through IbtBuilder edits, each tied to one
 * exact error message. Other tests pin the limits the reader enforces: a 16 MiB data offset, a 1
 * MiB record length and 2,048 variable headers. They also show that offsets near the 32-bit limit
 * neither wrap nor allocate, and that reads outside a record or of an unsuitable type give zero.
 */
#include "games/iracing/ibt_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>

#include "fixtures/ibt_builder.h"
#include "support/temp_dir.h"

namespace korvat::games::iracing {
namespace {

using testing::IbtBuilder;
using testing::IbtSample;

struct MalformedCase {
  const char* name;
  // Turns a valid three-record file into the malformed one.
  std::function<void(IbtBuilder&)> change;
  // Exact error text the open must return.
  const char* message;
  // Failure reports name the case, not its bytes.
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class IbtFileMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(IbtFileMalformed, FailsWithItsMessage) {
  testing::TempDir dir;
  IbtBuilder b;
  // Three default records give a file that opens, so the case's edit is the only fault.
  for (int i = 0; i < 3; ++i) b.add_record(IbtSample{});
  GetParam().change(b);
  b.write(dir / "x.ibt");
  auto opened = open_ibt_file(dir / "x.ibt");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, GetParam().message);
}

// Every negative field shares one generic message, while positive values out of range get the
// message for that field.
const MalformedCase MALFORMED[] = {
    {"NegativeDataOffset", [](IbtBuilder& b) { b.data_offset = -1; },
     "negative offset in .ibt header"},
    {"NegativeRecordLength", [](IbtBuilder& b) { b.record_length = -4; },
     "negative offset in .ibt header"},
    {"DataOffsetInsideHeader", [](IbtBuilder& b) { b.data_offset = 143; }, "bad .ibt data offset"},
    {"DataOffsetPastFileEnd",
     [](IbtBuilder& b) { b.data_offset = b.layout_data_offset() + 100000; },
     "bad .ibt data offset"},
    {"DataOffsetNearI32Limit", [](IbtBuilder& b) { b.data_offset = INT_MAX; },
     "bad .ibt data offset"},
    {"ZeroRecordLength", [](IbtBuilder& b) { b.record_length = 0; }, "bad .ibt record length"},
    {"RecordLengthOverOneMiB", [](IbtBuilder& b) { b.record_length = 1048577; },
     "bad .ibt record length"},
    {"NegativeSessionInfoOffset", [](IbtBuilder& b) { b.session_info_offset = -1; },
     "negative offset in .ibt header"},
    {"NegativeSessionInfoLength", [](IbtBuilder& b) { b.session_info_length = INT_MIN; },
     "negative offset in .ibt header"},
    {"NegativeRecordCount", [](IbtBuilder& b) { b.session_record_count = -3; },
     "negative offset in .ibt header"},
};

// The name generator makes each case appear in test output under its own name.
INSTANTIATE_TEST_SUITE_P(Checks, IbtFileMalformed, ::testing::ValuesIn(MALFORMED),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(IbtFile, ShortFileFailsWithTheReadErrorOfTheHeader) {
  testing::TempDir dir;
  // 100 bytes are too few for the header, so the header read itself fails with the end-of-file
  // message.
  std::ofstream(dir / "short.ibt", std::ios::binary) << std::string(100, 'x');
  auto opened = open_ibt_file(dir / "short.ibt");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "unexpected end of file");
}

TEST(IbtFile, MissingFileFailsWithTheSystemError) {
  testing::TempDir dir;
  auto opened = open_ibt_file(dir / "none.ibt");
  ASSERT_FALSE(opened.ok());
  // System errors carry the OS text and the error number.
  EXPECT_EQ(opened.error().message, "No such file or directory (os error 2)");
}

TEST(IbtFile, DirectoryIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "d.ibt");
  EXPECT_FALSE(open_ibt_file(dir / "d.ibt").ok());
}

TEST(IbtFile, DataOffsetAboveSixteenMiBIsRefusedEvenInALargerFile) {
  testing::TempDir dir;
  IbtBuilder b;
  // The limit is on the offset itself: 16 MiB plus one fails even though the sparse 17 MiB file
  // reaches past it.
  b.data_offset = 16 * 1024 * 1024 + 1;
  b.write(dir / "big.ibt");
  std::filesystem::resize_file(dir / "big.ibt", 17 * 1024 * 1024);  // sparse
  auto opened = open_ibt_file(dir / "big.ibt");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "bad .ibt data offset");
}

TEST(IbtFile, DataOffsetAtTheFileEndGivesNoRecords) {
  testing::TempDir dir;
  IbtBuilder b;
  // With no records added, the data offset equals the file length; that is valid and gives zero
  // records.
  b.write(dir / "empty.ibt");
  auto opened = open_ibt_file(dir / "empty.ibt");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->record_count, 0u);
}

TEST(IbtFile, RecordLengthOfOneMiBIsAccepted) {
  testing::TempDir dir;
  IbtBuilder b;
  b.record_length = 1048576;
  b.add_record(IbtSample{});
  b.write(dir / "wide.ibt");
  auto opened = open_ibt_file(dir / "wide.ibt");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->record_count, 1u);
  EXPECT_EQ(opened->record_length, 1048576u);
}

TEST(IbtFile, RecordCountComesFromTheDataAndTheHeaderLimit) {
  testing::TempDir dir;
  IbtBuilder b;
  for (int i = 0; i < 10; ++i) b.add_record(IbtSample{});
  // Half a record follows the ten whole ones, and a header count of 0 sets no cap, so the count is
  // the whole records that fit: 10.
  std::vector<std::uint8_t> half(static_cast<std::size_t>(b.natural_record_length() / 2), 0);
  b.session_record_count = 0;
  auto bytes = b.bytes();
  bytes.insert(bytes.end(), half.begin(), half.end());
  std::ofstream(dir / "a.ibt", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto opened = open_ibt_file(dir / "a.ibt");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->record_count, 10u);

  // A nonzero header count caps the result below what the data holds: 3 of 10.
  b.session_record_count = 3;
  b.write(dir / "b.ibt");
  auto limited = open_ibt_file(dir / "b.ibt");
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->record_count, 3u);
}

TEST(IbtFile, TickRateBelowOneCountsAsOne) {
  testing::TempDir dir;
  IbtBuilder b;
  // Any rate below 1, here -5, is raised to 1, so record_time never divides by zero or a negative
  // rate.
  b.tick_rate = -5;
  b.write(dir / "t.ibt");
  auto opened = open_ibt_file(dir / "t.ibt");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->tick_rate, 1.0);
}

TEST(IbtFile, VariableCountIsClampedAndTheHeaderAreaEndsTheLookup) {
  testing::TempDir dir;
  IbtBuilder b;
  b.clear_vars();
  for (int i = 0; i < 2100; ++i) b.add_var("Unused" + std::to_string(i), testing::IBT_INT);
  b.add_var("Speed", testing::IBT_FLOAT);  // header 2101: beyond the 2,048 read
  // A var_count of 5000 is clamped, so only the first 2,048 headers are searched.
  b.var_count = 5000;
  b.write(dir / "many.ibt");
  auto opened = open_ibt_file(dir / "many.ibt");
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened->vars.speed.found);

  IbtBuilder c;
  c.var_count = 5000;  // far more than the area holds
  // Only two 144-byte headers fit before the data, so the lookup stops at the end of that area
  // instead of reading records as headers.
  c.var_header_offset = c.layout_data_offset() - 144 * 2;
  c.write(dir / "area.ibt");
  EXPECT_TRUE(open_ibt_file(dir / "area.ibt").ok());
}

TEST(IbtFile, OffsetsNearTheI32LimitNeitherCrashNorAllocate) {
  testing::TempDir dir;
  IbtBuilder b;
  // Every field is at or near INT_MAX, yet the file opens with empty session info and no variables
  // found, so out-of-file ranges are ignored instead of allocated.
  b.session_info_offset = INT_MAX;
  b.session_info_length = INT_MAX;
  b.var_header_offset = INT_MAX - 100;
  b.var_count = INT_MAX;
  b.add_record(IbtSample{});
  b.write(dir / "limits.ibt");
  auto opened = open_ibt_file(dir / "limits.ibt");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->session_info, "");
  EXPECT_FALSE(opened->vars.session_time.found);

  IbtBuilder c;
  c.session_info_offset = 200;
  c.session_info_length = INT_MAX;  // start + length must not wrap
  c.write(dir / "long.ibt");
  auto info = open_ibt_file(dir / "long.ibt");
  // Such a length must still leave the file openable.
  ASSERT_TRUE(info.ok());
}

TEST(IbtFile, LaterNamesWinAndTheIncidentCountPrefersMyCount) {
  testing::TempDir dir;
  IbtBuilder b;
  // BrakeBias, added second at offset 4, replaces dcBrakeBias; the team incident count at 8 is
  // chosen over the driver count at 12.
  b.clear_vars()
      .add_var("dcBrakeBias", testing::IBT_FLOAT)
      .add_var("BrakeBias", testing::IBT_FLOAT)
      .add_var("PlayerCarTeamIncidentCount", testing::IBT_INT)
      .add_var("PlayerCarDriverIncidentCount", testing::IBT_INT);
  b.write(dir / "v.ibt");
  auto opened = open_ibt_file(dir / "v.ibt");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->vars.brake_bias.offset, 4u);
  EXPECT_EQ(opened->vars.incident_count.offset, 8u);

  b.add_var("PlayerCarMyIncidentCount", testing::IBT_INT);
  b.write(dir / "w.ibt");
  auto mine = open_ibt_file(dir / "w.ibt");
  ASSERT_TRUE(mine.ok());
  // PlayerCarMyIncidentCount at 16 beats both earlier incident counts.
  EXPECT_EQ(mine->vars.incident_count.offset, 16u);
}

TEST(IbtFile, NameWithoutNulAndInvalidUtf8Name) {
  testing::TempDir dir;
  IbtBuilder b;
  // The 32-byte name has no NUL and must not run into the next header; a name with a byte that is
  // not UTF-8 is not matched as Speed, while Lap after both is still found.
  b.clear_vars()
      .add_var(std::string(32, 'A'), testing::IBT_INT)  // fills the field, no NUL
      .add_var("Sp\xFF" "eed", testing::IBT_FLOAT)
      .add_var("Lap", testing::IBT_INT);
  b.write(dir / "n.ibt");
  auto opened = open_ibt_file(dir / "n.ibt");
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened->vars.speed.found);
  EXPECT_TRUE(opened->vars.lap.found);
}

TEST(IbtFile, SessionInfoIsUtf8OrElseLatin1UpToTheFirstNul) {
  testing::TempDir dir;
  IbtBuilder b;
  // The length 27 keeps the embedded NUL; text after it is dropped, and the byte that is not UTF-8
  // is re-encoded as Latin-1 into two bytes.
  b.session_info = std::string("TrackDisplayName: Caf\xE9\0rest", 27);
  b.write(dir / "l.ibt");
  auto opened = open_ibt_file(dir / "l.ibt");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->session_info, "TrackDisplayName: Caf\xC3\xA9");

  // Session info that is already valid UTF-8 passes through unchanged.
  b.session_info = "Track: Caf\xC3\xA9";
  b.write(dir / "u.ibt");
  auto utf8 = open_ibt_file(dir / "u.ibt");
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(utf8->session_info, "Track: Caf\xC3\xA9");
}

TEST(IbtFile, RecordsReadInOrderAndATruncatedRecordIsAReadError) {
  testing::TempDir dir;
  IbtBuilder b;
  for (int i = 0; i < 3; ++i) {
    IbtSample s;
    // Each record gets its own session time, so the order of reads can be checked.
    s.session_time = i * 0.5;
    b.add_record(s);
  }
  b.write(dir / "r.ibt");
  auto opened = open_ibt_file(dir / "r.ibt");
  ASSERT_TRUE(opened.ok());
  std::vector<std::uint8_t> record;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(next_record(*opened, record).ok());
    EXPECT_EQ(read_var_f64(record, opened->vars.session_time), i * 0.5);
  }
  // Reading past the third record fails with end of file instead of returning the old buffer.
  auto past = next_record(*opened, record);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message, "unexpected end of file");
}

TEST(IbtFile, SessionStartDateOutOfRangeFails) {
  // One past IBT_MAX_START_DATE fails the range check.
  OpenedIbt ibt{IbtFile({}, {}), {}, {}, 1, 10, 60, IBT_MAX_START_DATE + 1};
  EXPECT_FALSE(check_session_start_date(ibt).ok());
  ibt.session_start_date = 1700000000;
  EXPECT_TRUE(check_session_start_date(ibt).ok());
  ibt.session_start_date = 20000000000;  // year 2603: inside the range, past the nanosecond clock
  EXPECT_FALSE(check_session_start_date(ibt).ok());
  ibt.session_start_date = 1700000000;
  ibt.tick_rate = 60;
  // 90 ticks at 60 per second are 1.5 s, so the record time is the start date plus 1500 ms.
  EXPECT_EQ(record_time(ibt, 90), recorder::UtcTime(std::chrono::seconds(1700000000)) +
                                      std::chrono::milliseconds(1500));
}

// Variable readers over a 12-byte record.
struct VarCase {
  const char* name;
  std::int32_t type;
  // Byte position of the value in the record; it may point past the end.
  std::uint32_t offset;
  std::vector<std::uint8_t> bytes;  // written at `offset`
  std::int32_t as_i32;
  double as_f64;
  // Failure reports name the case, not its bytes.
  friend void PrintTo(const VarCase& c, std::ostream* os) { *os << c.name; }
};

// Copies an object's raw bytes in host order.
std::vector<std::uint8_t> le(const void* p, std::size_t n) {
  auto b = static_cast<const std::uint8_t*>(p);
  return {b, b + n};
}
template <class T>
std::vector<std::uint8_t> le(T v) {
  return le(&v, sizeof v);
}

class VarReaders : public ::testing::TestWithParam<VarCase> {};

TEST_P(VarReaders, ReadByType) {
  const auto& c = GetParam();
  std::vector<std::uint8_t> record(12, 0);
  // Bytes that would land beyond the 12-byte record are dropped, so cases reaching past the end
  // leave the tail zero.
  for (std::size_t i = 0; i < c.bytes.size() && c.offset + i < record.size(); ++i)
    record[c.offset + i] = c.bytes[i];
  IrsdkVarRef ref{true, c.offset, c.type};
  EXPECT_EQ(read_var_i32(record, ref), c.as_i32);
  EXPECT_EQ(read_var_f64(record, ref), c.as_f64);
}

// Integer reads truncate floats toward zero and saturate at the int limits, and give 0 for
// doubles, bools, chars and unknown types. A value that does not fit reads 0: a float at 8 ends
// exactly at 12 and is read, one at 9 is not. Offsets near both 32-bit limits must read 0, so
// offset plus width must not wrap.
INSTANTIATE_TEST_SUITE_P(
    Types, VarReaders,
    ::testing::Values(
        VarCase{"Int", IRSDK_INT, 0, le<std::int32_t>(-7), -7, -7.0},
        VarCase{"Bitfield", IRSDK_BITFIELD, 0, le<std::uint32_t>(0xFFFFFFFFu), -1, -1.0},
        VarCase{"FloatTruncates", IRSDK_FLOAT, 0, le<float>(-2.75f), -2, -2.75},
        VarCase{"FloatSaturates", IRSDK_FLOAT, 0, le<float>(3.0e9f), INT_MAX, 3.0e9},
        VarCase{"FloatSaturatesLow", IRSDK_FLOAT, 0, le<float>(-3.0e9f), INT_MIN, -3.0e9},
        VarCase{"DoubleIsNotAnInt", IRSDK_DOUBLE, 4, le<double>(12.5), 0, 12.5},
        VarCase{"BoolIsNotANumber", IRSDK_BOOL, 0, {1}, 0, 0.0},
        VarCase{"CharIsNotANumber", IRSDK_CHAR, 0, {65}, 0, 0.0},
        VarCase{"UnknownType", 9, 0, le<std::int32_t>(5), 0, 0.0},
        VarCase{"FloatInTheLastBytes", IRSDK_FLOAT, 8, le<float>(1.5f), 1, 1.5},
        VarCase{"FloatPastTheEnd", IRSDK_FLOAT, 9, le<float>(1.5f), 0, 0.0},
        VarCase{"DoublePastTheEnd", IRSDK_DOUBLE, 5, le<double>(1.5), 0, 0.0},
        VarCase{"OffsetNearI32Limit", IRSDK_INT, 0x7FFFFFFFu, {}, 0, 0.0},
        VarCase{"OffsetNearU32Limit", IRSDK_INT, 0xFFFFFFFEu, {}, 0, 0.0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(VarReaders, NaNFloatReadsAsNaNOrZero) {
  // Separate because NaN != NaN in the table's comparison.
  std::vector<std::uint8_t> record = le<float>(NAN);
  // A NaN float stays NaN as a double, while the integer read gives 0.
  EXPECT_TRUE(std::isnan(read_var_f64(record, IrsdkVarRef{true, 0, IRSDK_FLOAT})));
  EXPECT_EQ(read_var_i32(record, IrsdkVarRef{true, 0, IRSDK_FLOAT}), 0);
}

TEST(VarReaders, UnfoundAndFlags) {
  // Only byte 1 is set.
  std::vector<std::uint8_t> record = {0, 1, 0, 0, 0};
  // An unfound reference reads 0 whatever the bytes hold.
  EXPECT_EQ(read_var_i32(record, IrsdkVarRef{false, 0, IRSDK_INT}), 0);
  // A bool reads one byte, so offset 1 is true and offset 0 false; an int at 0 spans bytes 0 to 3
  // and is nonzero, so true. The float at 1 reads false, and an int at 4 would run past the five
  // bytes, so it reads false.
  EXPECT_TRUE(read_var_flag(record, IrsdkVarRef{true, 1, IRSDK_BOOL}));
  EXPECT_FALSE(read_var_flag(record, IrsdkVarRef{true, 0, IRSDK_BOOL}));
  EXPECT_TRUE(read_var_flag(record, IrsdkVarRef{true, 0, IRSDK_INT}));
  EXPECT_FALSE(read_var_flag(record, IrsdkVarRef{true, 1, IRSDK_FLOAT}));
  EXPECT_FALSE(read_var_flag(record, IrsdkVarRef{true, 4, IRSDK_INT}));
}

}  // namespace
}  // namespace korvat::games::iracing
