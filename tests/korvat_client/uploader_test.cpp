/*
 * Tests the lap upload, first through its text helpers (format_fixed, join_floats, upload_url) and
 * the header order and sanitizing of build_upload_headers, then end to end through upload_lap
 * against a MockService. The body comes from a ThrottledReader on a ManualClock, so rate limits
 * and the shutdown grace run on test time rather than real time. EXAMPLE_HEADERS is the worked
 * result of example_session, example_lap and example_header with length 12345. agent_headers
 * strips transport-added headers so the received request can be compared with it. A 200 is judged
 * accepted or rejected from its body; error statuses become ApiErrors with one log line; refused
 * connections, stalls and stops become network errors.
 */
#include "korvat_client/uploader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/text.h"
#include "fixtures/mock_service.h"
#include "support/event_timeout.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace korvat::korvat_client {
namespace {

using namespace std::chrono_literals;
using recorder::GameKind;
using recorder::Lap;
using recorder::LapHeader;
using recorder::SessionInfo;
using recorder::SessionType;
using recorder::WorldRecord;
using synchronizer::ThrottledReader;
using testing::LogCapture;
using testing::ManualClock;
using testing::MockService;
using testing::ScriptedAnswer;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Kind = ApiError::Kind;

// With a 500 ms fraction the time header ends in seconds "02.5Z"; with no fraction it ends in
// "02Z", with no decimal part.
recorder::UtcTime start_time(std::chrono::nanoseconds fraction = 0ns) {
  using namespace std::chrono;
  return sys_days{year{2025} / January / 31} + hours{13} + minutes{25} + seconds{2} + fraction;
}

SessionInfo example_session() {
  SessionInfo s;
  s.game = GameKind::Ams2;
  s.start_time_utc = start_time(500ms);
  s.car = "Formula Vee";
  s.car_class = "F-Vee";
  s.session_type = SessionType::Practice;
  s.track = "Interlagos";
  s.track_variation = "GP";
  s.track_length = 4309.0f;
  s.fuel_capacity = 40.0f;
  s.tyre_compounds = {"Soft", "Soft", "Medium", "Medium"};
  return s;
}

// Read through the headers, this lap gives X-Lap-Number 7, X-Is-Valid true, X-Sector-Times
// "27.5,30,25.9567" and X-Lap-Time "83.457".
Lap example_lap() { return Lap{7, true, {27.5f, 30.0f, 25.9567f}, 83.4567f}; }

LapHeader example_header() {
  LapHeader h;
  h.track_name = "Interlagos GP";
  h.car_class = "F-Vee";
  h.tyre_compounds = {"S", "S", "M", "M"};
  h.track_length = 4309.2f;
  h.fuel_capacity = 38.5f;
  h.avg_ambient_temp = 21.456f;
  h.avg_track_temp = 30.1f;
  h.avg_rain_density = 0.25f;
  h.avg_snow_density = 0.0f;
  h.avg_wind_speed = 3.5f;
  h.avg_wind_dir_x = 0.7071f;
  h.avg_wind_dir_y = -0.7071f;
  h.car = "not sent";
  h.sim = "not sent";
  h.world_record = WorldRecord{80.123f, std::array<float, 3>{26.1f, 28.2f, 25.823f}};
  return h;
}

// This is the worked example. The lap time 83.4567 rounds to 3 places, "83.457", and the
// world-record time keeps 3 places. Temperatures and wind speed take 2 places (21.456 gives
// "21.46"); densities and wind direction take 4 (0.25 gives "0.2500"). Sector lists use shortest
// forms, and Content-Length comes last.
const Headers EXAMPLE_HEADERS = {
    {"Authorization", "Bearer tok-1"},
    {"X-Game-Name", "AMS2"},
    {"X-Session-Date-Time", "2025-01-31T13:25:02.5Z"},
    {"X-Session-Type", "practice"},
    {"X-Track", "Interlagos"},
    {"X-Track-Name", "Interlagos GP"},
    {"X-Car-Name", "Formula Vee"},
    {"X-Car-Class", "F-Vee"},
    {"X-Format-Version", "2"},
    {"X-Agent-Version", "1.8.0"},
    {"X-Lap-Number", "7"},
    {"X-Lap-Time", "83.457"},
    {"X-Is-Valid", "true"},
    {"X-Is-Complete", "true"},
    {"X-Sector-Times", "27.5,30,25.9567"},
    {"X-Track-Variation", "GP"},
    {"X-World-Record-Time", "80.123"},
    {"X-World-Record-Sector-Times", "26.1,28.2,25.823"},
    {"X-Track-Length", "4309.2"},
    {"X-Fuel-Capacity", "38.5"},
    {"X-Tyre-Compounds", "S,S,M,M"},
    {"X-Avg-Ambient-Temp", "21.46"},
    {"X-Avg-Track-Temp", "30.10"},
    {"X-Avg-Rain-Density", "0.2500"},
    {"X-Avg-Snow-Density", "0.0000"},
    {"X-Avg-Wind-Speed", "3.50"},
    {"X-Avg-Wind-Dir-X", "0.7071"},
    {"X-Avg-Wind-Dir-Y", "-0.7071"},
    {"Content-Length", "12345"},
};

// Builds into a fresh request and returns its headers even when building fails; the EXPECT records
// that failure.
Headers built_headers(const SessionInfo& s, const Lap& lap, const std::optional<LapHeader>& h,
                      std::uint64_t length) {
  HttpRequest request;
  auto r = build_upload_headers(request, "Bearer tok-1", s, lap, h, length);
  EXPECT_TRUE(r.ok());
  return request.headers;
}

// The headers the agent set, without those libcurl adds of its own.
Headers agent_headers(const testing::RecordedRequest& r) {
  Headers out;
  for (const auto& h : r.headers)
    if (h.first != "Host" && h.first != "User-Agent" && h.first != "Accept" && h.first != "Transfer-Encoding")
      out.push_back(h);
  return out;
}

// Rounds the float's exact binary value, not its shortest decimal form. 0.1f to 9 places is
// therefore 0.100000001, and 1e20f prints every digit of the nearest float. NaN and both
// infinities get fixed spellings.
TEST(FormatFixed, RoundsTheExactValue) {
  EXPECT_EQ(format_fixed(83.4567f, 3), "83.457");
  EXPECT_EQ(format_fixed(950.0f, 1), "950.0");
  EXPECT_EQ(format_fixed(0.1f, 9), "0.100000001");
  EXPECT_EQ(format_fixed(-1.0f, 2), "-1.00");
  EXPECT_EQ(format_fixed(1e20f, 1), "100000002004087734272.0");
  EXPECT_EQ(format_fixed(std::numeric_limits<float>::quiet_NaN(), 3), "NaN");
  EXPECT_EQ(format_fixed(std::numeric_limits<float>::infinity(), 3), "inf");
  EXPECT_EQ(format_fixed(-std::numeric_limits<float>::infinity(), 3), "-inf");
}

// Each value takes its shortest form, and none uses an exponent: 30.0f gives "30" and 1e-7f gives
// "0.0000001". An empty list gives an empty string.
TEST(JoinFloats, ShortestFormsWithoutSpaces) {
  EXPECT_EQ(join_floats(std::vector<float>{31.5f, 30.0f, -1.0f, 0.1f}), "31.5,30,-1,0.1");
  EXPECT_EQ(join_floats(std::vector<float>{}), "");
  EXPECT_EQ(join_floats(std::vector<float>{1e-7f}), "0.0000001");
}

// Any number of trailing slashes is dropped before the fixed path is appended.
TEST(UploadUrl, IgnoresTrailingSlashes) {
  EXPECT_EQ(upload_url("https://a.example"), "https://a.example/api/v1/telemetry/upload");
  EXPECT_EQ(upload_url("https://a.example///"), "https://a.example/api/v1/telemetry/upload");
}

TEST(BuildUploadHeaders, WorkedExampleInOrder) {
  EXPECT_EQ(built_headers(example_session(), example_lap(), example_header(), 12345), EXAMPLE_HEADERS);
}

// Without a lap header and with zero lengths, the list stops after X-Sector-Times, which is still
// sent even though it is empty. X-Track-Name falls back to the session's track. The Unknown game
// is sent as "unknown", and 140 s as "140.000".
TEST(BuildUploadHeaders, LapWithoutHeaderOrLengths) {
  SessionInfo s = example_session();
  s.start_time_utc = start_time();
  s.track = "Spa";
  s.track_variation = "";
  s.track_length = 0;
  s.fuel_capacity = 0;
  s.session_type = SessionType::TimeAttack;
  s.game = GameKind::Unknown;
  Lap lap{12, false, {}, 140.0f};
  const Headers expected = {
      {"Authorization", "Bearer tok-1"},  {"X-Game-Name", "unknown"},
      {"X-Session-Date-Time", "2025-01-31T13:25:02Z"},
      {"X-Session-Type", "time_attack"}, {"X-Track", "Spa"},
      {"X-Track-Name", "Spa"},           {"X-Car-Name", "Formula Vee"},
      {"X-Car-Class", "F-Vee"},          {"X-Format-Version", "2"},
      {"X-Agent-Version", "1.8.0"},      {"X-Lap-Number", "12"},
      {"X-Lap-Time", "140.000"},         {"X-Is-Valid", "false"},
      {"X-Is-Complete", "true"},         {"X-Sector-Times", ""},
  };
  EXPECT_EQ(built_headers(s, lap, std::nullopt, 0), expected);

  // With a track length the session's figures stand in for the header's.
  s.track_length = 950.0f;
  s.fuel_capacity = 62.3f;
  s.tyre_compounds = {"Hard", "Hard", "Wet", ""};
  Headers with_lengths = expected;
  with_lengths.insert(with_lengths.end(), {{"X-Track-Length", "950.0"},
                                           {"X-Fuel-Capacity", "62.3"},
                                           {"X-Tyre-Compounds", "Hard,Hard,Wet,"}});
  // A compound that is empty still takes its place, so the list ends in a trailing comma.
  EXPECT_EQ(built_headers(s, lap, std::nullopt, 0), with_lengths);
}

// Without a lap header, X-Track-Name joins track and variation with a space and trims the result.
// X-Track and X-Track-Variation keep their own spaces.
TEST(BuildUploadHeaders, TrackNameWithoutHeaderJoinsAndTrims) {
  SessionInfo s = example_session();
  s.track = " Nordschleife";
  s.track_variation = "24h ";
  auto h = built_headers(s, example_lap(), std::nullopt, 0);
  EXPECT_EQ(h[5], (std::pair<std::string, std::string>{"X-Track-Name", "Nordschleife 24h"}));
  EXPECT_EQ(h[4].second, " Nordschleife");
  EXPECT_EQ(h[15], (std::pair<std::string, std::string>{"X-Track-Variation", "24h "}));
}

// A record without sector times sends only the time row, so index 17 moves to X-Track-Length. With
// no record, both rows go. With length 0 Content-Length goes too, leaving 29 - 3 = 26 headers.
TEST(BuildUploadHeaders, WorldRecordWithAndWithoutSectorTimes) {
  LapHeader header = example_header();
  header.world_record = WorldRecord{79.5f, std::nullopt};
  auto h = built_headers(example_session(), example_lap(), header, 0);
  ASSERT_EQ(h[16], (std::pair<std::string, std::string>{"X-World-Record-Time", "79.500"}));
  EXPECT_EQ(h[17].first, "X-Track-Length");

  header.world_record.reset();
  h = built_headers(example_session(), example_lap(), header, 0);
  EXPECT_EQ(h[16].first, "X-Track-Length");
  EXPECT_EQ(h.size(), EXAMPLE_HEADERS.size() - 3);  // no world record rows, no Content-Length
}

// CR, LF, DEL and other control bytes each become one space, while tab is kept. "\r\n" becomes two
// spaces, "\x7f\x01" becomes two spaces, and ESC becomes one. Every resulting value must then pass
// is_valid_header_value.
TEST(BuildUploadHeaders, GameTextsCannotSplitTheRequest) {
  SessionInfo s = example_session();
  s.track = "Spa\r\nX-Evil: 1";
  s.car = "Car\x7f\x01\tTab";
  s.car_class = "GT\n3";
  s.track_variation = "\x1b[0m";
  LapHeader header = example_header();
  header.track_name = "A\nB";
  header.tyre_compounds = {"S\r", "S", "M", "M\n"};
  auto h = built_headers(s, example_lap(), header, 0);
  EXPECT_EQ(h[4].second, "Spa  X-Evil: 1");
  EXPECT_EQ(h[5].second, "A B");
  EXPECT_EQ(h[6].second, "Car  \tTab");
  EXPECT_EQ(h[7].second, "GT 3");
  EXPECT_EQ(h[15].second, " [0m");
  EXPECT_EQ(h[20].second, "S ,S,M,M ");
  for (const auto& [name, value] : h) EXPECT_TRUE(is_valid_header_value(value)) << name;
}

// upload wraps a generated body in a ThrottledReader that shares the fixture's token and clock.
// The declared length defaults to the body size, and an explicit 0 marks the length as unknown.
class UploadLap : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> body(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Mixing in i >> 8 stops the bytes from repeating with a period of 256, so a misplaced chunk
    // shows as a mismatch.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 8));
    return v;
  }
  ApiResult<UploadOutcome> upload(const std::string& base, std::size_t size = 10'000,
                                  std::optional<std::uint64_t> length = std::nullopt,
                                  synchronizer::ThrottleLimits limits = synchronizer::UNTHROTTLED,
                                  const HttpTimeouts& timeouts = UPLOAD_TIMEOUTS) {
    auto bytes = body(size);
    auto reader = ThrottledReader::from_bytes(bytes, token, limits, clock);
    return upload_lap(UploadCredentials{"tok-1", base}, example_session(), example_lap(), example_header(),
                      std::move(reader), length.value_or(size), clock, timeouts);
  }
  std::string body_text(std::size_t n) {
    auto b = body(n);
    return std::string(b.begin(), b.end());
  }

  MockService mock;
  ManualClock clock;
  ShutdownToken token;
};

// A base URL with a trailing slash still targets /api/v1/telemetry/upload. With 12345 bytes the
// received headers, Content-Length included, equal the worked example exactly, and no Content-Type
// is added.
TEST_F(UploadLap, AcceptedWithHeadersAndBodyAsSent) {
  auto r = upload(mock.base_url() + "/", 12345);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(std::holds_alternative<UploadAccepted>(*r));
  auto reqs = mock.requests_to(MockService::TELEMETRY_UPLOAD);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/telemetry/upload");
  EXPECT_EQ(agent_headers(reqs[0]), EXAMPLE_HEADERS);
  EXPECT_FALSE(reqs[0].header("Content-Type").has_value());
  EXPECT_EQ(reqs[0].body, body_text(12345));
}

// Each blank text still sends its header. The comparison runs both with a lap header and without
// one.
TEST_F(UploadLap, BlankTextsStillSendTheirHeaders) {
  // Blank game texts, and what the control-character mend makes of a line break.
  SessionInfo s = example_session();
  s.track = "\r\n";
  s.car = "\t";
  s.car_class = "   ";
  s.track_variation = " \t ";
  s.tyre_compounds = {" ", " ", " ", " "};
  LapHeader h = example_header();
  h.track_name = "\n";
  for (const auto& header : {std::optional<LapHeader>(h), std::optional<LapHeader>()}) {
    MockService service;
    auto reader = ThrottledReader::from_bytes(body(10), token, synchronizer::UNTHROTTLED, clock);
    auto r = upload_lap(UploadCredentials{"tok-1", service.base_url()}, s, example_lap(), header,
                        std::move(reader), 10, clock);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto received = agent_headers(service.requests_to(MockService::TELEMETRY_UPLOAD).at(0));
    Headers expected = built_headers(s, example_lap(), header, 10);
    // Received values are compared after trimming, since leading white space is not part of a
    // header value on the wire.
    for (auto& [name, value] : expected) value = std::string(trim_white_space(value));  // as a server reads it
    EXPECT_EQ(received, expected) << (header ? "with a lap header" : "without one");
  }
}

// The expected time assumes 65,536 bytes per second, so 100,000 bytes take about 1.526 s of clock
// time. Every wait stays at or under 25 ms, and elapsed_seconds is measured on the same clock.
TEST_F(UploadLap, ThrottledBodyTakesItsTimeOnTheClock) {
  const std::size_t size = 100'000;
  auto r = upload(mock.base_url(), size, std::nullopt, synchronizer::THROTTLED);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const double expected = static_cast<double>(size) / 65'536.0;
  // Every chunk waits out its share of the rate; the clock moved by nothing else.
  EXPECT_NEAR(std::chrono::duration<double>(clock.total_waited()).count(), expected, 1e-4);
  for (auto w : clock.waits()) EXPECT_LE(w, 25ms);
  EXPECT_NEAR(std::get<UploadAccepted>(*r).elapsed_seconds, expected, 1e-4);
  EXPECT_EQ(mock.requests_to(MockService::TELEMETRY_UPLOAD).at(0).body, body_text(size));
}

// A length of 0 sends no Content-Length and switches to chunked transfer. The agent's last header
// is then X-Avg-Wind-Dir-Y.
TEST_F(UploadLap, UnknownLengthIsSentChunked) {
  auto r = upload(mock.base_url(), 20'000, std::uint64_t{0});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto req = mock.requests_to(MockService::TELEMETRY_UPLOAD).at(0);
  EXPECT_FALSE(req.header("Content-Length").has_value());
  EXPECT_EQ(req.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(req.body, body_text(20'000));
  EXPECT_EQ(agent_headers(req).back().first, "X-Avg-Wind-Dir-Y");
}

// A reader opened on a file streams its bytes the same way, and no lap header is needed.
TEST_F(UploadLap, StoredLapFileIsStreamed) {
  testing::TempDir dir;
  const auto bytes = body(30'000);
  {
    std::ofstream out(dir / "7.lap", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto reader = ThrottledReader::open_file(dir / "7.lap", token, synchronizer::THROTTLED, clock);
  ASSERT_TRUE(reader.ok());
  auto r = upload_lap(UploadCredentials{"tok-1", mock.base_url()}, example_session(), example_lap(), std::nullopt,
                      std::move(*reader), bytes.size(), clock);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(mock.requests_to(MockService::TELEMETRY_UPLOAD).at(0).body, body_text(30'000));
}

// A 200 whose body has a string "warning" is a rejection. The log shows its code, or "unknown"
// when the code is missing or null. Empty, non-JSON or non-string warnings count as accepted and
// log nothing.
TEST_F(UploadLap, JudgesTwoHundredBodies) {
  struct Case {
    std::string body;
    bool rejected;
    std::string log_line;
  };
  const Case cases[] = {
      {R"({"warning": "Lap too short", "code": "too_short"})", true,
       "Server rejected lap 7 as invalid (too_short): Lap too short"},
      {R"({"warning": "Lap too short"})", true, "Server rejected lap 7 as invalid (unknown): Lap too short"},
      {R"({"warning": "", "code": null})", true, "Server rejected lap 7 as invalid (unknown): "},
      {R"({"code": "fine"})", false, ""},
      {"", false, ""},
      {"Thanks!", false, ""},
      {R"({"warning": 1})", false, ""},
  };
  for (const auto& c : cases) {
    mock.push_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::json(200, c.body));
    LogCapture logs;
    auto r = upload(mock.base_url());
    ASSERT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(std::holds_alternative<UploadRejected>(*r), c.rejected) << c.body;
    auto records = logs.records();
    if (c.rejected) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Error);
      EXPECT_EQ(records[0].target, "korvat_agent::korvat_client::uploader");
      EXPECT_EQ(records[0].message, c.log_line);
    } else {
      EXPECT_TRUE(records.empty()) << c.body;
    }
  }
}

// Error statuses map to display text: 401 always gives the sign-in wording, while 429 and 500 use
// the server's description or a fixed fallback. Each logs exactly one line naming the status, with
// "no error description" when the body has none.
TEST_F(UploadLap, ErrorStatusesBecomeApiErrors) {
  struct Case {
    ScriptedAnswer answer;
    std::string display;
    std::string log_line;
  };
  const Case cases[] = {
      {ScriptedAnswer::error(401, "bad token"), "Invalid email or password", "Server returned HTTP 401: bad token"},
      {ScriptedAnswer::json(401, ""), "Invalid email or password", "Server returned HTTP 401: no error description"},
      {ScriptedAnswer::error(429, "later"), "Rate limited: later", "Server returned HTTP 429: later"},
      {ScriptedAnswer::json(429, ""), "Rate limited: Too many requests, please wait before retrying",
       "Server returned HTTP 429: no error description"},
      {ScriptedAnswer::error(500, "db down"), "Server error: db down", "Server returned HTTP 500: db down"},
      {ScriptedAnswer::json(500, ""), "Server error: HTTP status 500", "Server returned HTTP 500: no error description"},
  };
  for (const auto& c : cases) {
    mock.push_answer(MockService::TELEMETRY_UPLOAD, c.answer);
    LogCapture logs;
    auto r = upload(mock.base_url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.display);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log_line});
  }
}

// A refused connection is a network error, and unlike an error status it writes no log record.
TEST_F(UploadLap, RefusedConnectionIsANetworkError) {
  testing::RefusingPort refusing;
  const std::string closed_url = refusing.base_url();
  LogCapture logs;
  auto r = upload(closed_url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(UploadLap, ShutdownMidBodyAbortsTheUpload) {
  // The stop comes while the fifth chunk waits out the rate.
  clock.on_wait = [this](std::size_t i) {
    // The callback runs on each wait and cancels on the thirteenth, which must then be the last
    // wait.
    if (i == 13) token.cancel();
  };
  auto r = upload(mock.base_url(), 200'000, std::nullopt, synchronizer::THROTTLED);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_NE(r.error().text().find("Upload aborted by shutdown signal"), std::string::npos) << r.error().text();
  EXPECT_EQ(clock.waits().size(), 13u);
  // The body never completed, so the mock recorded no upload request.
  EXPECT_TRUE(mock.requests_to(MockService::TELEMETRY_UPLOAD).empty());
}

// The service reads the whole body but never answers. Under 1024 bytes per second held for one
// second, the stalled exchange ends as a network error.
TEST_F(UploadLap, SilentServiceHitsTheLowSpeedLimit) {
  mock.set_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::never_answer());
  HttpTimeouts quick = UPLOAD_TIMEOUTS;
  quick.low_speed = LowSpeedLimit{1024, std::chrono::seconds(1)};
  auto r = upload(mock.base_url(), 1'000, std::nullopt, synchronizer::UNTHROTTLED, quick);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_EQ(mock.requests_to(MockService::TELEMETRY_UPLOAD).size(), 1u);  // the body arrived
}

// After the stop the upload keeps waiting for its answer until the test clock passes
// UPLOAD_SHUTDOWN_GRACE. The first check shows that 1500 ms of real time with the clock frozen
// does not end it.
TEST_F(UploadLap, StopWhileTheAnswerIsHeldBackEndsTheUploadAfterAGrace) {
  mock.set_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::never_answer());
  auto upload_running = std::async(std::launch::async, [this] { return upload(mock.base_url(), 1'000); });
  ASSERT_TRUE(mock.wait_for_requests(1, testing::EVENT_TIMEOUT));  // the whole body is there
  token.cancel();
  const auto stop_at = clock.now_steady();
  // Within the grace the upload still waits for its answer (the test's clock stands still).
  EXPECT_EQ(upload_running.wait_for(1500ms), std::future_status::timeout);
  // Then the clock moves a second at a time, whenever the upload first saw the stop.
  const auto until = std::chrono::steady_clock::now() + testing::EVENT_TIMEOUT;
  // The loop advances one second per round and is bounded by EVENT_TIMEOUT in real time, so a
  // stuck upload fails the test instead of hanging it.
  while (upload_running.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
    clock.advance(1s);
  ASSERT_EQ(upload_running.wait_for(0s), std::future_status::ready);
  EXPECT_GE(clock.now_steady() - stop_at, UPLOAD_SHUTDOWN_GRACE);
  auto r = upload_running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_NE(r.error().text().find("Upload aborted by shutdown signal"), std::string::npos) << r.error().text();
}

// The answer arrives at grace minus one second after the stop, which is still inside the grace, so
// it counts as accepted.
TEST_F(UploadLap, AnswerWithinTheGraceAfterAStopStillCounts) {
  mock.set_answer(MockService::TELEMETRY_UPLOAD, ScriptedAnswer::never_answer());
  auto upload_running = std::async(std::launch::async, [this] { return upload(mock.base_url(), 1'000); });
  ASSERT_TRUE(mock.wait_for_requests(1, testing::EVENT_TIMEOUT));
  token.cancel();
  clock.advance(UPLOAD_SHUTDOWN_GRACE - 1s);
  mock.release_hung();
  ASSERT_EQ(upload_running.wait_for(testing::EVENT_TIMEOUT), std::future_status::ready);
  auto r = upload_running.get();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(std::holds_alternative<UploadAccepted>(*r));
}

// A token holding CRLF would make an invalid Authorization value, so the upload fails as a network
// error before any request is sent.
TEST_F(UploadLap, TokenThatWouldSplitTheRequestIsNotSent) {
  auto reader = ThrottledReader::from_bytes(body(10), token, synchronizer::UNTHROTTLED, clock);
  auto r = upload_lap(UploadCredentials{"tok\r\nX-Injected: 1", mock.base_url()}, example_session(), example_lap(),
                      std::nullopt, std::move(reader), 10, clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_EQ(mock.request_count(), 0u);
}

}  // namespace
}  // namespace korvat::korvat_client
