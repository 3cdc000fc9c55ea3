/*
 * Exercises the agent's sign-in state and token checks against a scripted mock HTTP service.
 * AuthState is built from a settings record holding a server URL and an optional stored token. The
 * tests drive set_authorized, upload_credentials, verify_stored_token and recheck_stored_token,
 * then read the queued authorization-change messages back with drain. check_agent_status and
 * authorize_agent_token are called directly to pin down the request shape and how each HTTP status
 * maps to a result or an ApiError kind. Rechecks run on a ManualClock whose on_wait hook brings a
 * late service up, or acts on the page, at a chosen wait.
 */
#include "korvat_client/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/done_flag.h"
#include "fixtures/mock_service.h"
#include "korvat_client/http.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_registry.h"

namespace korvat::korvat_client {
namespace {

using namespace std::chrono_literals;
using testing::EVENT_TIMEOUT;
using testing::JoiningThread;
using testing::LogCapture;
using testing::MockService;
using testing::ScriptedAnswer;
using Kind = ApiError::Kind;

// Empties the change queue without blocking and collects each announced value in order. It stops
// at the first non-Ok receive status, so an empty result means nothing was announced since the
// last drain.
std::vector<bool> drain(AuthState& auth) {
  std::vector<bool> out;
  while (true) {
    auto r = auth.try_recv_auth_change();
    if (r.status != RecvStatus::Ok) return out;
    out.push_back(*r.value);
  }
}

// Uses a fixed access token so that results do not depend on random generation. The default URL is
// only used by tests that send no request.
AuthState make_state(std::optional<std::string> token, std::string url = "https://api.example") {
  return AuthState("00000000-0000-4000-8000-000000000000", ClientSettings{std::move(url), std::move(token)});
}

// A token counts as present when it has a non-whitespace character, Unicode spaces included as
// whitespace. The stored token itself is not trimmed, as the credentials test below shows.
TEST(AuthState, StartsSignedInExactlyWithANonBlankToken) {
  EXPECT_TRUE(make_state("tok").is_authorized());
  EXPECT_TRUE(make_state("  tok  ").is_authorized());
  EXPECT_FALSE(make_state(std::nullopt).is_authorized());
  EXPECT_FALSE(make_state("").is_authorized());
  EXPECT_FALSE(make_state("   ").is_authorized());
  EXPECT_FALSE(make_state("\t\xe2\x80\x83").is_authorized());  // tab and an em space
}

// Each case gives the starting sign-in, the sequence of set_authorized calls and the messages
// expected. A message is queued only when the value differs from the current one; for example,
// {true, true} starting from false yields a single true.
TEST(AuthState, SetAuthorizedAnnouncesOnlyChanges) {
  struct Case {
    bool initial;
    std::vector<bool> sets;
    std::vector<bool> messages;
  };
  // In the last case, starting true: setting true is silent, the first false is announced and the
  // second false is silent again.
  const Case cases[] = {
      {false, {true, true}, {true}},
      {false, {true, false, true}, {true, false, true}},
      {false, {false}, {}},
      {true, {true, false, false}, {false}},
  };
  for (const auto& c : cases) {
    AuthState auth = make_state(c.initial ? std::optional<std::string>("t") : std::nullopt);
    for (bool v : c.sets) auth.set_authorized(v);
    EXPECT_EQ(drain(auth), c.messages);
    // The final flag equals the last value set, however many of the sets were announced.
    EXPECT_EQ(auth.is_authorized(), c.sets.back());
  }
}

// Credentials need both the flag and a non-blank token. A blank token forced to authorized still
// gives none. A usable token and the URL come back exactly as stored, with surrounding spaces and
// the trailing slash kept.
TEST(AuthState, UploadCredentialsNeedTheFlagAndAUsableToken) {
  AuthState blank = make_state("   ");
  blank.set_authorized(true);
  EXPECT_FALSE(blank.upload_credentials().has_value());

  AuthState spaced = make_state("  tok  ", "https://base/");
  auto creds = spaced.upload_credentials();
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->token, "  tok  ");
  EXPECT_EQ(creds->server_url, "https://base/");

  spaced.set_authorized(false);
  EXPECT_FALSE(spaced.upload_credentials().has_value());

  AuthState signed_out = make_state("tok");
  // Clearing the stored token removes the credentials without touching the flag, while the server
  // URL stays readable through current_server_url.
  signed_out.set_stored_token(std::nullopt);
  EXPECT_FALSE(signed_out.upload_credentials().has_value());
  EXPECT_EQ(signed_out.current_server_url(), "https://api.example");
}

// format_uuid_v4 forces the version and variant bits whatever its 16 input bytes are. All-0xff
// bytes still give '4' at index 14 and 'b' at index 19, and all-zero bytes give '4' and '8' there.
TEST(AccessToken, IsALowerCaseUuidVersionFour) {
  EXPECT_EQ(format_uuid_v4({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff}),
            "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = make_access_token();
    ASSERT_TRUE(t.ok());
    const std::string& s = *t;
    // 36 characters are 32 hex digits plus the hyphens at 8, 13, 18 and 23. Index 19 holds the
    // variant, so only 8, 9, a or b may appear there.
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[13], '-');
    EXPECT_EQ(s[18], '-');
    EXPECT_EQ(s[23], '-');
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(s);
  }
  // Fifty distinct tokens from fifty draws shows that make_access_token does not repeat a fixed
  // value.
  EXPECT_EQ(seen.size(), 50u);
  // AuthState::create generates its own access token, unlike make_state.
  auto state = AuthState::create(ClientSettings{"https://x", std::nullopt});
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)->access_token().size(), 36u);
}

// Each case pairs a scripted answer with either the expected boolean or the expected error kind,
// plus a log-record count. A 401 is not an error here but a plain false. A 403, 429 or 500 becomes
// an error with the one record check_response writes. A 200 whose body is not a status record
// fails as Data without logging.
TEST(CheckAgentStatus, MapsTheServiceAnswers) {
  struct Case {
    ScriptedAnswer answer;
    std::optional<bool> result;
    std::optional<Kind> error;
    std::size_t error_logs;
  };
  const Case cases[] = {
      {ScriptedAnswer::json(200, R"({"authorized": true})"), true, std::nullopt, 0},
      {ScriptedAnswer::json(200, R"({"authorized": false})"), false, std::nullopt, 0},
      {ScriptedAnswer::error(401, "expired"), false, std::nullopt, 0},
      {ScriptedAnswer::error(403, "forbidden"), std::nullopt, Kind::Server, 1},
      {ScriptedAnswer::json(429, ""), std::nullopt, Kind::RateLimited, 1},
      {ScriptedAnswer::error(500, "db down"), std::nullopt, Kind::Server, 1},
      {ScriptedAnswer::json(200, ""), std::nullopt, Kind::Data, 0},
      {ScriptedAnswer::json(200, "yes"), std::nullopt, Kind::Data, 0},
  };
  MockService mock;
  for (const auto& c : cases) {
    mock.push_answer(MockService::AGENT_STATUS, c.answer);
    LogCapture logs;
    // The trailing slash on the base is dropped when the path is joined.
    auto r = check_agent_status(mock.base_url() + "/", "tok-1");
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.answer.status << " " << r.error().to_string();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.ok()) << c.answer.status;
      EXPECT_EQ(r.error().kind(), *c.error);
    }
    EXPECT_EQ(logs.records().size(), c.error_logs) << c.answer.status;
  }
  // The 403's log line names the status.
  mock.push_answer(MockService::AGENT_STATUS, ScriptedAnswer::error(403, "forbidden"));
  LogCapture logs;
  auto r = check_agent_status(mock.base_url(), "tok-1");
  EXPECT_TRUE(logs.contains("Server returned HTTP 403: forbidden"));
  EXPECT_EQ(r.error().to_string(), "Server error: forbidden");
  // The 403 was a one-shot answer. Once it is consumed, the mock's default reply reads as a
  // successful status.
  auto empty = check_agent_status(mock.base_url(), "tok-1");
  ASSERT_TRUE(empty.ok());
}

// The token is written into a pretty-printed JSON body with its quote escaped and its spaces kept.
// A status check carries no Authorization or Expect header, and three trailing slashes on the base
// still yield the plain path.
TEST(CheckAgentStatus, SendsTheTokenBody) {
  MockService mock;
  ASSERT_TRUE(check_agent_status(mock.base_url() + "///", " tok\"en ").ok());
  auto reqs = mock.requests_to(MockService::AGENT_STATUS);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/agent/status");
  EXPECT_EQ(reqs[0].body, "{\n  \"token\": \" tok\\\"en \"\n}");
  EXPECT_EQ(reqs[0].header("X-Agent-Version"), "1.8.0");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_FALSE(reqs[0].header("Expect").has_value());
}

// Two ways of getting no HTTP answer: a refused connection and a request the mock never answers.
// Both map to Network with a non-empty text. The second shortens the total limit to 300ms so the
// call gives up quickly with a "timed out" text.
TEST(CheckAgentStatus, NoAnswerIsANetworkError) {
  testing::RefusingPort refusing;
  const std::string closed_url = refusing.base_url();
  auto refused = check_agent_status(closed_url, "tok");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Kind::Network);
  EXPECT_FALSE(refused.error().text().empty());

  MockService silent;
  silent.set_answer(MockService::AGENT_STATUS, ScriptedAnswer::never_answer());
  HttpTimeouts quick = API_CALL_TIMEOUTS;
  quick.total = 300ms;
  auto timed_out = check_agent_status(silent.base_url(), "tok", quick);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), Kind::Network);
  EXPECT_NE(timed_out.error().text().find("timed out"), std::string::npos) << timed_out.error().text();
}

// Only the headers the client sets itself are compared, in order, after filtering out those the
// HTTP layer adds. The new token goes out as both the bearer and a cookie, while the old token
// travels in the body.
TEST(AuthorizeAgentToken, SendsTheBearerTwiceAndTheTokenInTheBody) {
  MockService mock;
  ASSERT_TRUE(authorize_agent_token(mock.base_url(), "new-tok", "old-tok").ok());
  auto reqs = mock.requests_to(MockService::AGENT_AUTHORIZE);
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::pair<std::string, std::string>> agent_headers;
  for (const auto& h : reqs[0].headers)
    if (h.first != "Host" && h.first != "User-Agent" && h.first != "Accept" && h.first != "Content-Length")
      agent_headers.push_back(h);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Authorization", "Bearer new-tok"},
      {"Cookie", "auth_token=new-tok"},
      {"X-Agent-Version", "1.8.0"},
      {"Content-Type", "application/json; charset=utf-8"},
  };
  EXPECT_EQ(agent_headers, expected);
  EXPECT_EQ(reqs[0].body, "{\n  \"token\": \"old-tok\"\n}");
}

// The three one-shot answers are consumed in order. A 401 becomes Unauthorized with its fixed
// display text, and a 500 with an empty body falls back to "HTTP status 500". A 204 with a
// non-JSON body succeeds because the body is not read. Each error status logs once.
TEST(AuthorizeAgentToken, ErrorsComeFromCheckResponse) {
  MockService mock;
  mock.push_answer(MockService::AGENT_AUTHORIZE, ScriptedAnswer::error(401, "refused"));
  mock.push_answer(MockService::AGENT_AUTHORIZE, ScriptedAnswer::json(500, ""));
  mock.push_answer(MockService::AGENT_AUTHORIZE, ScriptedAnswer::json(204, "not json at all"));
  LogCapture logs;
  auto unauthorized = authorize_agent_token(mock.base_url(), "b", "t");
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().to_string(), "Invalid email or password");
  auto server = authorize_agent_token(mock.base_url(), "b", "t");
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().to_string(), "Server error: HTTP status 500");
  EXPECT_TRUE(authorize_agent_token(mock.base_url(), "b", "t").ok());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Server returned HTTP 401: refused",
                                                       "Server returned HTTP 500: no error description"}));
}

// Three verdicts, each on a fresh state. An accepted token stays signed in, queues nothing because
// it was already true, and logs one Info line. A 401 signs out, queues false and warns. A 500 also
// signs out but logs both check_response's line and a failure line carrying the error text.
TEST(VerifyStoredToken, FollowsTheServiceVerdict) {
  MockService mock;
  {
    AuthState auth = make_state("tok", mock.base_url());
    LogCapture logs;
    auth.verify_stored_token();
    EXPECT_TRUE(auth.is_authorized());
    EXPECT_TRUE(drain(auth).empty());
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "korvat_agent::korvat_client::auth");
    EXPECT_EQ(records[0].message, "Agent token verified successfully with Korvat server");
  }
  {
    mock.push_answer(MockService::AGENT_STATUS, ScriptedAnswer::error(401, "nope"));
    AuthState auth = make_state("tok", mock.base_url());
    LogCapture logs;
    auth.verify_stored_token();
    EXPECT_FALSE(auth.is_authorized());
    EXPECT_EQ(drain(auth), std::vector<bool>{false});
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "Agent token is not authorized. Switching to login state");
  }
  {
    mock.push_answer(MockService::AGENT_STATUS, ScriptedAnswer::error(500, "db down"));
    AuthState auth = make_state("tok", mock.base_url());
    LogCapture logs;
    auth.verify_stored_token();
    EXPECT_FALSE(auth.is_authorized());
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"Server returned HTTP 500: db down",
                                        "Failed to verify agent token: Server error: db down. Switching to login state"}));
  }
}

// A blank stored token is treated as signed out without a request or a log line. No false is
// queued because the state started false.
TEST(VerifyStoredToken, BlankTokenMakesNoRequestAndLogsNothing) {
  MockService mock;
  AuthState auth = make_state("   ", mock.base_url());
  LogCapture logs;
  auth.verify_stored_token();
  EXPECT_FALSE(auth.is_authorized());
  EXPECT_TRUE(drain(auth).empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(mock.request_count(), 0u);
}

// A refused connection signs out with one Error record. Only the prefix and suffix are checked
// because the network error text varies.
TEST(VerifyStoredToken, UnreachableServiceSignsOut) {
  testing::RefusingPort refusing;
  const std::string closed_url = refusing.base_url();
  AuthState auth = make_state("tok", closed_url);
  LogCapture logs;
  auth.verify_stored_token();
  EXPECT_FALSE(auth.is_authorized());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_TRUE(records[0].message.starts_with("Failed to verify agent token: Network error: "));
  EXPECT_TRUE(records[0].message.ends_with(". Switching to login state"));
}

// A service that is down (connections refused) until it comes up on the same port.
struct LateService {
  // The refusing listener is created first and holds the port. port is read from it during
  // construction, which depends on the members' declaration order.
  std::optional<testing::RefusingPort> down{std::in_place};
  const int port = down->port();
  std::optional<MockService> up;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Releasing the refusing port before the mock binds the same port keeps base_url valid across
  // the switch.
  MockService& come_up() {
    down.reset();
    return up.emplace(port);
  }
};

// Converts whole seconds to nanoseconds so the result can be compared with ManualClock::waits.
std::vector<std::chrono::nanoseconds> seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::nanoseconds> out;
  for (int v : values) out.push_back(std::chrono::seconds(v));
  return out;
}

// After a failed first verify, the recheck waits with a doubling delay that starts at 30 s and is
// capped at 600 s, asking after each wait. A not-ready answer is not a verdict and keeps it going;
// a verdict ends it.
TEST(RecheckStoredToken, AsksWithAGrowingDelayUntilTheServiceGivesItsVerdict) {
  struct Case {
    ScriptedAnswer verdict;
    bool signed_in;
    log::Level level;
    std::string line;
  };
  const Case cases[] = {
      {ScriptedAnswer::json(200, R"({"authorized": true})"), true, log::Level::Info,
       "Agent token verified successfully with Korvat server"},
      {ScriptedAnswer::error(401, "revoked"), false, log::Level::Warn,
       "Agent token is not authorized. Switching to login state"},
      {ScriptedAnswer::json(200, R"({"authorized": false})"), false, log::Level::Warn,
       "Agent token is not authorized. Switching to login state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LateService service;
    AuthState auth = make_state("tok", service.base_url());
    ASSERT_EQ(auth.verify_stored_token(), TokenCheck::Failed);
    EXPECT_EQ(drain(auth), std::vector<bool>{false});
    testing::ManualClock clock;
    // Up at the seventh wait, first answering that it is not ready yet (not a verdict).
    clock.on_wait = [&](std::size_t n) {
      if (n != 7) return;
      MockService& up = service.come_up();
      up.push_answer(MockService::AGENT_STATUS, ScriptedAnswer::error(503, "starting"));
      up.set_answer(MockService::AGENT_STATUS, c.verdict);
    };
    LogCapture logs;
    auth.recheck_stored_token(ShutdownToken(), clock);
    // Requests after waits one to six are refused. The one after the seventh gets the 503 and
    // continues the loop, and the eighth wait of 600 s precedes the request that gets the verdict.
    // So exactly two requests reach the mock.
    EXPECT_EQ(clock.waits(), seconds({30, 60, 120, 240, 480, 600, 600, 600}));
    const auto checks = service.up->requests_to(MockService::AGENT_STATUS);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1].body, "{\n  \"token\": \"tok\"\n}");
    EXPECT_EQ(auth.is_authorized(), c.signed_in);
    // A refusal queues nothing because the failed verify already left the state false, while an
    // acceptance queues a single true.
    EXPECT_EQ(drain(auth), c.signed_in ? std::vector<bool>{true} : std::vector<bool>{});
    const auto records = logs.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
      return r.level == c.level && r.target == AUTH_LOG_TARGET && r.message == c.line;
    })) << c.line;
  }
}

// A login or logout by the page during the recheck decides the outcome over the recheck's own
// answer, and neither verdict log line appears. Held answers hang until released, so the page can
// act while the recheck's request is still in flight.
TEST(RecheckStoredToken, ASignInOrSignOutOnThePageMeanwhileWins) {
  testing::TempRegistry registry;
  ScriptedAnswer held_yes = ScriptedAnswer::json(200, R"({"authorized": true})");
  held_yes.hang = true;
  ScriptedAnswer held_no = ScriptedAnswer::error(401, "revoked");
  held_no.hang = true;
  struct Case {
    std::string name;
    std::optional<ScriptedAnswer> held;  // the recheck's own answer, held until the page acted
    bool sign_in;                        // else a sign-out
    std::size_t waits;
  } cases[] = {
      {"sign-in during a wait", std::nullopt, true, 1},
      {"sign-out while the service holds an acceptance", held_yes, false, 1},
      {"sign-in while the service holds a refusal", held_no, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LateService service;
    AuthState auth = make_state("tok", service.base_url());
    ASSERT_EQ(auth.verify_stored_token(), TokenCheck::Failed);
    drain(auth);
    // A login takes its token from the mock's login answer, DEFAULT_LOGIN_TOKEN.
    const auto act = [&] {
      if (c.sign_in) ASSERT_TRUE(auth.login("a@b.c", "pw").ok());
      else auth.logout();
    };
    JoiningThread page;
    testing::ManualClock clock;
    clock.on_wait = [&](std::size_t n) {
      if (n != 1) return;
      MockService& up = service.come_up();
      // Without a held answer, the page acts inside the first wait, before the recheck sends
      // anything.
      if (!c.held) return act();
      up.push_answer(MockService::AGENT_STATUS, *c.held);
      // The page thread waits until the recheck's request has arrived, acts, and then releases the
      // hung answer so the recheck can return. The same release is passed as JoiningThread's
      // second callable.
      page = JoiningThread(
          [&] {
            ASSERT_TRUE(service.up->wait_for_requests(1, EVENT_TIMEOUT));
            act();
            service.up->release_hung();
          },
          [&] { service.up->release_hung(); });
    };
    LogCapture logs;
    auth.recheck_stored_token(ShutdownToken(), clock);
    page.join();
    // One wait in every case: once the page has acted, the recheck does not wait again.
    EXPECT_EQ(clock.waits().size(), c.waits);
    EXPECT_EQ(auth.is_authorized(), c.sign_in);
    // A sign-in replaces the stored token with the login answer's token; a sign-out clears it.
    EXPECT_EQ(auth.stored_token(), c.sign_in ? std::optional<std::string>(MockService::DEFAULT_LOGIN_TOKEN)
                                             : std::nullopt);
    EXPECT_EQ(drain(auth), c.sign_in ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_FALSE(logs.contains("Agent token verified successfully with Korvat server"));
    EXPECT_FALSE(logs.contains("Agent token is not authorized. Switching to login state"));
    if (!c.held) {
      // Never asked about the token the page replaced.
      for (const auto& r : service.up->requests_to(MockService::AGENT_STATUS))
        EXPECT_EQ(r.body.find("\"tok\""), std::string::npos);
    }
  }
}

// A cancel during the first wait ends the recheck after that single 30 s wait. A cancel while the
// request hangs ends it well before the call's total time-out.
TEST(RecheckStoredToken, AStopEndsItsWaitOrItsRequestAtOnce) {
  {
    LateService service;
    AuthState auth = make_state("tok", service.base_url());
    ASSERT_EQ(auth.verify_stored_token(), TokenCheck::Failed);
    ShutdownToken stop;
    testing::ManualClock clock;
    // The cancel happens inside the wait, so the recheck must notice the stop on waking rather
    // than go on to ask.
    clock.on_wait = [&](std::size_t) { stop.cancel(); };
    auth.recheck_stored_token(stop, clock);
    EXPECT_EQ(clock.waits(), seconds({30}));
  }
  {
    LateService service;
    AuthState auth = make_state("tok", service.base_url());
    ASSERT_EQ(auth.verify_stored_token(), TokenCheck::Failed);
    drain(auth);
    ShutdownToken stop;
    testing::ManualClock clock;
    DoneFlag up;
    clock.on_wait = [&](std::size_t) {
      // The service comes up during the first wait but never answers, so the recheck's request
      // hangs.
      service.come_up().set_answer(MockService::AGENT_STATUS, ScriptedAnswer::never_answer());
      up.set();
    };
    DoneFlag ended;
    // The recheck runs on its own thread so the test can cancel it while it is blocked. The second
    // callable cancels it and, once the service is up, releases the hung request.
    JoiningThread recheck(
        [&] {
          auth.recheck_stored_token(stop, clock);
          ended.set();
        },
        [&] {
          stop.cancel();
          if (up.is_set()) service.up->release_hung();
        });
    // Cancelling only after the request has arrived makes the stop hit the in-flight request
    // rather than the wait.
    ASSERT_TRUE(up.wait_for(EVENT_TIMEOUT));
    ASSERT_TRUE(service.up->wait_for_requests(1, EVENT_TIMEOUT));
    stop.cancel();
    // Sooner than the request's own time-out would have ended it (or its release below).
    const bool at_once = ended.wait_for(*API_CALL_TIMEOUTS.total);
    service.up->release_hung();  // lets a request that did not stop end
    recheck.join();
    EXPECT_TRUE(at_once);
    EXPECT_EQ(clock.waits(), seconds({30}));
    // A stopped recheck leaves the state unchanged: still signed out and with nothing queued.
    EXPECT_FALSE(auth.is_authorized());
    EXPECT_TRUE(drain(auth).empty());
  }
}

}  // namespace
}  // namespace korvat::korvat_client
