/*
 * Tests a telemetry recorder that turns session and lap calls into events on a channel. The
 * fixture builds a recorder from a frame pool, the sending half of a channel, a fixed start time
 * and a fixed offset of 3600 seconds. It keeps the receiving half so each test can pull events in
 * order with next(). Sessions are opened under the recorder's mutex, and lap calls run under the
 * session's own mutex. The remaining tests cover the free helpers for directory names, UTF-8
 * repair, negative zero in headers and float text.
 */
#include "recorder/telemetry_recorder.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace korvat::recorder {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2025-01-31 13:25:02.12345678 UTC; with +01:00 that is 14:25:02 local.
UtcTime fixed_start() {
  // That is 123456780 ns after the second. The session directory name keeps only four fractional
  // digits, ".1234", cut off rather than rounded.
  return sys_days{year{2025} / 1 / 31} + 13h + 25min + 2s + nanoseconds(123456780);
}

struct RecorderFixture : ::testing::Test {
  std::shared_ptr<FramePool> pool = FramePool::create();
  EventReceiver rx;
  std::unique_ptr<TelemetryRecorder> recorder;

  void SetUp() override {
    auto [tx, r] = make_channel<TelemetryEvent>();
    rx = std::move(r);
    // The clock callback always returns fixed_start and the offset callback always gives 3600
    // seconds, so every session directory name built by this fixture is predictable.
    recorder = std::make_unique<TelemetryRecorder>(
        "/data/sessions", pool, std::move(tx), [] { return fixed_start(); },
        [](UtcTime) { return std::optional<int>(3600); });
  }

  SessionHandle open() {
    // The recorder's mutex is held across start_session, just as the lap calls below hold the
    // session's mutex.
    auto lock = std::unique_lock(recorder->mutex());
    auto s = recorder->start_session(GameKind::AssettoCorsaCompetizione, "car", "GT3", "Monza",
                                     "", SessionType::Race);
    EXPECT_TRUE(s.ok());
    // A failed start is recorded by the EXPECT, and a null handle is returned so the test body can
    // go on.
    return s.ok() ? *s : nullptr;
  }

  TelemetryEvent next() {
    // try_recv does not block, so an event that was never sent shows up as a status other than Ok.
    auto r = rx.try_recv();
    EXPECT_EQ(r.status, RecvStatus::Ok);
    return std::move(*r.value);
  }
};

TEST_F(RecorderFixture, SessionEventsArriveInOrderAndEndWithTheLastHandle) {
  testing::LogCapture logs;
  SessionHandle s = open();
  {
    auto lock = std::unique_lock(s->mutex());
    s->start_lap(1);
    PooledFrame f = s->pull_frame();
    f->speed = 10;
    ASSERT_TRUE(s->send_frame(std::move(f)).ok());
    // Only sector index 2 is set, so the lap's sector_times come out as {-1, -1, 31.5}, with -1 in
    // the slots never set.
    s->set_sector_time(2, 31.5f);
    ASSERT_TRUE(s->complete_lap(1, 92.25f, true, LapHeader{}).ok());
    ASSERT_TRUE(s->complete_lap(2, 93.0f, false, LapHeader{}).ok());
    ASSERT_TRUE(s->drop_lap().ok());
  }
  // Five events have been sent at this point: start, frame, two lap completes and drop. Releasing
  // one of two handles adds nothing, and SessionEndEvent arrives only after the clone, the last
  // handle, is reset.
  SessionHandle clone = s;
  s.reset();
  EXPECT_EQ(rx.len(), 5u);  // nothing sent by dropping one of two handles
  clone.reset();

  auto start = std::get<SessionStartEvent>(next());
  EXPECT_EQ(start.session_id, 1u);
  // The local start is 13:25:02 UTC plus the 3600 second offset, which gives 14:25:02. The
  // fraction .12345678 becomes .1234, and the game's display name follows.
  EXPECT_EQ(start.session_dir,
            std::filesystem::path("/data/sessions/20250131-142502.1234-Assetto Corsa Competizione"));
  EXPECT_EQ(start.info->start_time_utc, fixed_start());
  EXPECT_EQ(start.info->track, "Monza");
  EXPECT_EQ(std::get<FrameEvent>(next()).frame->speed, 10.0f);
  auto lap1 = std::get<LapCompleteEvent>(next());
  EXPECT_EQ(lap1.lap->sector_times, (std::vector<float>{-1.0f, -1.0f, 31.5f}));
  EXPECT_EQ(lap1.lap->time, 92.25f);
  EXPECT_TRUE(lap1.lap->valid);
  auto lap2 = std::get<LapCompleteEvent>(next());
  EXPECT_EQ(lap2.lap->sector_times, lap1.lap->sector_times);  // no start_lap in between
  EXPECT_EQ(std::get<DropLapEvent>(next()).session_id, 1u);
  EXPECT_EQ(std::get<SessionEndEvent>(next()).session_id, 1u);

  // Lap lines are indented by one space and sector lines by two. The empty fifth argument of
  // start_session shows as nothing after "Monza - ".
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "Session start at Monza - , car: car class: GT3",
                                 " Start Lap 1",
                                 "  Sector 2 time: 31.5",
                                 " Lap 1 time: 92.25, valid: true",
                                 " Lap 2 time: 93, valid: false",
                                 " Drop current lap",
                                 "Session finish",
                             }));
}

TEST_F(RecorderFixture, ClosedChannelFailsSendsButStillUsesTheSessionId) {
  SessionHandle s = open();
  // Closing the receiving half makes every later send through the session fail.
  rx.close();
  {
    auto lock = std::unique_lock(s->mutex());
    auto r = s->complete_lap(1, 1.0f, true, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "sending on a closed channel");
    EXPECT_FALSE(s->send_frame(s->pull_frame()).ok());
  }
  auto lock = std::unique_lock(recorder->mutex());
  auto again = recorder->start_session(GameKind::Ams2, "", "", "", "", SessionType::Practice);
  ASSERT_FALSE(again.ok());
  // The counter reads 2 even though the second start failed, so the id is taken before the send
  // that fails.
  EXPECT_EQ(recorder->session_counter(), 2u);
  // The frame inside the failed message went back to the pool.
  EXPECT_EQ(pool->pull().slot(), 0u);
}

TEST_F(RecorderFixture, UnknownOffsetFailsWithoutUsingAnId) {
  auto [tx, r] = make_channel<TelemetryEvent>();
  TelemetryRecorder broken("/s", pool, tx, [] { return fixed_start(); },
                           [](UtcTime) { return std::optional<int>(); });
  // Because the offset callback returns an empty optional, open_session fails before any session
  // id is taken or any event is sent.
  auto res = broken.open_session(SessionInfo{});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message, "The system's UTC offset could not be determined");
  EXPECT_EQ(broken.session_counter(), 0u);
  EXPECT_EQ(r.len(), 0u);
}

TEST(SessionDirectoryName, TruncatesTheFractionAndAppliesTheOffset) {
  // Case one keeps .9999 of .99999 s and does not roll into the next day. Case two adds one hour
  // to 23:30 and crosses into 2026-01-01. Case three applies -5h30m, which takes 02:00 on March 1
  // back to 20:30 on February 28.
  struct Case {
    UtcTime start;
    int offset;
    GameKind game;
    const char* name;
  } cases[] = {
      {sys_days{year{2025} / 12 / 31} + 23h + 59min + 59s + 999990000ns, 0, GameKind::Ams2,
       "20251231-235959.9999-AMS2"},
      {sys_days{year{2025} / 12 / 31} + 23h + 30min, 3600, GameKind::F1_25,
       "20260101-003000.0000-F1 25"},
      {sys_days{year{2025} / 3 / 1} + 2h, -5 * 3600 - 30 * 60, GameKind::Unknown,
       "20250228-203000.0000-unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_directory_name(c.start, c.offset, c.game), c.name);
}

TEST(SessionTypes, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(to_valid_utf8("ok"), "ok");
  // A lone 0xFF becomes one U+FFFD, encoded EF BF BD, and the bytes on either side are kept.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");               // cut short
  // Each of the three bytes of an encoded surrogate is replaced separately, which gives three
  // replacement characters.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(to_valid_utf8("\xC3\xA9"), "\xC3\xA9");
}

TEST(SessionTypes, NegativeZeroInHeaderBecomesPositive) {
  LapHeader h;
  h.track_length = -0.0f;
  h.world_record = WorldRecord{-0.0f, std::array<float, 3>{-0.0f, 1, 2}};
  // sanitize_lap_header turns -0.0 into +0.0 in the track length and also inside the optional
  // world record, including its sector array.
  sanitize_lap_header(h);
  EXPECT_FALSE(std::signbit(h.track_length));
  EXPECT_FALSE(std::signbit(h.world_record->lap_time));
  EXPECT_FALSE(std::signbit((*h.world_record->sector_times)[0]));
}

TEST(SessionTypes, FloatTextIsShortestPlainDecimal) {
  EXPECT_EQ(format_f32(92.25f), "92.25");
  EXPECT_EQ(format_f32(93.0f), "93");
  EXPECT_EQ(format_f32(0.1f), "0.1");
  // Large values are printed in full rather than with an exponent. NaN and negative infinity have
  // fixed spellings.
  EXPECT_EQ(format_f32(1e10f), "10000000000");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "-inf");
}

}  // namespace
}  // namespace korvat::recorder
