/*
 * Tests AuthState::login and logout against a MockService, with a temporary registry as the token
 * store. A sign-in seen here calls LOGIN, then AGENT_AUTHORIZE for the new token and for a
 * differing old one, then AGENT_STATUS. It then stores the token in protected form and queues a
 * change message. Failures must leave the stored token, the authorized state and the message queue
 * as they were, and logs must never hold the token or password. The last two tests drive the
 * /login and /logout pages through WebHarness, including a stop that arrives while the service
 * holds an answer.
 */
#include <gtest/gtest.h>

#include "base/done_flag.h"
#include "config/settings.h"
#include "fixtures/mock_service.h"
#include "korvat_client/auth.h"
#include "korvat_client/http.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/log_capture.h"
#include "support/temp_registry.h"
#include "web/web_harness.h"

namespace korvat::korvat_client {
namespace {

using testing::EVENT_TIMEOUT;
using testing::JoiningThread;
using testing::LogCapture;
using testing::MockService;
using testing::ScriptedAnswer;

constexpr const char* ACCESS = "00000000-0000-4000-8000-000000000000";

// Pulls every queued change until try_recv_auth_change stops returning Ok. In these tests true
// follows a sign-in and false a sign-out. The messages are consumed, so a second drain sees only
// changes made since the first.
std::vector<bool> drain(AuthState& auth) {
  std::vector<bool> out;
  for (auto r = auth.try_recv_auth_change(); r.status == RecvStatus::Ok; r = auth.try_recv_auth_change())
    out.push_back(*r.value);
  return out;
}

// A load failure and an absent token both come back as nullopt, so callers cannot tell them apart.
std::optional<std::string> stored_registry_token() {
  auto r = config::load_registration_token();
  return r.ok() ? *r : std::nullopt;
}

// Each test gets its own temporary registry, so tokens stored in one test do not reach the next.
// make builds an AuthState aimed at this fixture's mock, starting from the given token.
struct SignIn : ::testing::Test {
  testing::TempRegistry registry;
  MockService mock;
  AuthState make(std::optional<std::string> token) {
    return AuthState(ACCESS, ClientSettings{mock.base_url(), std::move(token)});
  }
};

// The password holds a quote and a space, which shows up JSON-escaped in the login body. The login
// call carries neither an agent version nor an Authorization header. The authorize call sends the
// new token both as its bearer and in its body.
TEST_F(SignIn, StoresTheNewTokenAndSignsIn) {
  LogCapture logs;
  AuthState auth = make(std::nullopt);
  auto r = auth.login("driver@example.com", "p\"w d");
  ASSERT_TRUE(r.ok()) << r.error().to_string();

  auto login = mock.requests_to(MockService::LOGIN);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, "{\n  \"email\": \"driver@example.com\",\n  \"password\": \"p\\\"w d\"\n}");
  EXPECT_EQ(login[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(login[0].header("X-Agent-Version"));
  EXPECT_FALSE(login[0].header("Authorization"));

  auto authorize = mock.requests_to(MockService::AGENT_AUTHORIZE);
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0].header("Authorization"), "Bearer mock-agent-token");
  EXPECT_EQ(authorize[0].body, "{\n  \"token\": \"mock-agent-token\"\n}");
  ASSERT_EQ(mock.requests_to(MockService::AGENT_STATUS).size(), 1u);

  EXPECT_EQ(auth.stored_token(), "mock-agent-token");
  EXPECT_EQ(stored_registry_token(), "mock-agent-token");
  auto raw = config::read_registry_string(config::AGENT_KEY, config::REGISTRATION_TOKEN_VALUE);
  ASSERT_TRUE(raw.ok() && *raw);
  // Only the prefix of the raw registry value is checked; the readable token comes back through
  // load_registration_token.
  EXPECT_TRUE(raw->value().starts_with(config::PROTECTED_TOKEN_PREFIX));  // never in the clear
  EXPECT_TRUE(auth.is_authorized());
  EXPECT_EQ(drain(auth), std::vector<bool>{true});
  EXPECT_TRUE(logs.contains("Agent token verified successfully after authorization"));
  EXPECT_TRUE(logs.contains("Agent successfully authorized for user"));
  for (const auto& m : logs.messages()) {
    EXPECT_EQ(m.find("mock-agent-token"), std::string::npos) << m;
    EXPECT_EQ(m.find("p\"w d"), std::string::npos) << m;
  }
}

// With no old token, only the new one is authorized and the single message is true. A differing
// old token is authorized second, spaces and all, under the new token's bearer, and no message
// follows. A whitespace-only token is treated like none. A token equal to the new one is not
// authorized again.
TEST_F(SignIn, TheOldTokenIsAuthorizedWithTheNewOneOnlyWhenItDiffersAndIsNotBlank) {
  struct Case {
    std::optional<std::string> old_token;
    std::vector<std::string> authorized;  // token bodies, in order
    std::vector<bool> messages;
  };
  const Case cases[] = {
      {std::nullopt, {"mock-agent-token"}, {true}},
      {" old-token ", {"mock-agent-token", " old-token "}, {}},
      {"mock-agent-token", {"mock-agent-token"}, {}},
      {"   ", {"mock-agent-token"}, {true}},
  };
  for (const auto& c : cases) {
    MockService service;
    AuthState auth(ACCESS, ClientSettings{service.base_url(), c.old_token});
    ASSERT_TRUE(auth.login("a@b.c", "pw").ok());
    auto requests = service.requests_to(MockService::AGENT_AUTHORIZE);
    ASSERT_EQ(requests.size(), c.authorized.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Authorization"), "Bearer mock-agent-token");
      EXPECT_EQ(requests[i].body, "{\n  \"token\": \"" + c.authorized[i] + "\"\n}");
    }
    EXPECT_EQ(drain(auth), c.messages);
    EXPECT_EQ(auth.stored_token(), "mock-agent-token");
  }
}

// Covers a failure at each step: login refused (401), rate limited (429), a reply missing the
// token, a token of the wrong type, a failing authorize call and a status check that answers
// unauthorized. In every case the old token stays in the registry and in memory, the agent stays
// authorized and no message is queued.
TEST_F(SignIn, AFailureChangesNothing) {
  struct Case {
    std::string path;
    ScriptedAnswer answer;
    std::string text;
  };
  const Case cases[] = {
      {std::string(MockService::LOGIN), ScriptedAnswer::error(401, "bad"), "Invalid email or password"},
      {std::string(MockService::LOGIN), ScriptedAnswer::error(429, "slow down"), "Rate limited: slow down"},
      {std::string(MockService::LOGIN), ScriptedAnswer::json(200, R"({"user": "x"})"), "Data error: "},
      {std::string(MockService::LOGIN), ScriptedAnswer::json(200, R"({"token": 5})"), "Data error: "},
      {std::string(MockService::AGENT_AUTHORIZE), ScriptedAnswer::error(500, "db down"), "Server error: db down"},
      {std::string(MockService::AGENT_STATUS), ScriptedAnswer::json(200, R"({"authorized": false})"),
       "Server error: Token authorization check failed on server"},
  };
  // The token is stored once before the loop, so each case must leave it untouched for the next.
  ASSERT_TRUE(config::store_registration_token("old-token").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MockService service;
    service.set_answer(c.path, c.answer);
    AuthState auth(ACCESS, ClientSettings{service.base_url(), "old-token"});
    auto r = auth.login("a@b.c", "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << r.error().to_string();
    EXPECT_EQ(auth.stored_token(), "old-token");
    EXPECT_EQ(stored_registry_token(), "old-token");
    EXPECT_TRUE(auth.is_authorized());
    EXPECT_TRUE(drain(auth).empty());
  }
}

// A failing status check after authorization is only logged; the sign-in still succeeds and the
// token is stored.
TEST_F(SignIn, AFailedStatusCheckStillSignsIn) {
  LogCapture logs;
  mock.set_answer(MockService::AGENT_STATUS, ScriptedAnswer::error(500, "status down"));
  AuthState auth = make(std::nullopt);
  ASSERT_TRUE(auth.login("a@b.c", "pw").ok());
  EXPECT_TRUE(auth.is_authorized());
  EXPECT_EQ(stored_registry_token(), "mock-agent-token");
  EXPECT_TRUE(logs.contains("Failed to check agent status after authorization: Server error: status down"));
}

// A stopped mock refuses connections. With no starting token, the result is a network error and
// the agent stays unauthorized.
TEST_F(SignIn, AnUnreachableServiceIsANetworkError) {
  mock.stop();
  AuthState auth = make(std::nullopt);
  auto r = auth.login("a@b.c", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Network error: ")) << r.error().to_string();
  EXPECT_FALSE(auth.is_authorized());
}

// Three network failures: a login that never answers, an authorize call that never answers and a
// port that refuses connections. The quick total of 300 ms bounds each wait. Each failure must
// yield exactly one Error record under AUTH_LOG_TARGET, and that record must not contain the
// password.
TEST_F(SignIn, AServiceThatNeverAnswersOrCannotBeReachedIsLogged) {
  testing::RefusingPort refusing;
  MockService silent;
  silent.set_answer(MockService::LOGIN, ScriptedAnswer::never_answer());
  MockService silent_authorize;
  silent_authorize.set_answer(MockService::AGENT_AUTHORIZE, ScriptedAnswer::never_answer());
  HttpTimeouts quick = API_CALL_TIMEOUTS;
  quick.total = std::chrono::milliseconds(300);
  for (const std::string& url : {silent.base_url(), silent_authorize.base_url(), refusing.base_url()}) {
    SCOPED_TRACE(url);
    LogCapture logs;
    AuthState auth(ACCESS, ClientSettings{url, std::nullopt});
    auto r = auth.login("a@b.c", "secret-pw", quick);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Network);
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, AUTH_LOG_TARGET);
    EXPECT_EQ(records[0].message, "Sign-in failed: " + r.error().to_string());
    EXPECT_EQ(records[0].message.find("secret-pw"), std::string::npos);
    EXPECT_FALSE(auth.is_authorized());
  }
}

// Logout clears both the registry and the in-memory token and queues one false message. A second
// logout changes nothing and queues nothing, and neither logout makes any request to the service.
TEST_F(SignIn, LogoutForgetsTheToken) {
  LogCapture logs;
  ASSERT_TRUE(config::store_registration_token("old-token").ok());
  AuthState auth = make("old-token");
  auth.logout();
  EXPECT_EQ(stored_registry_token(), std::nullopt);
  EXPECT_EQ(auth.stored_token(), std::nullopt);
  EXPECT_FALSE(auth.is_authorized());
  EXPECT_EQ(drain(auth), std::vector<bool>{false});
  EXPECT_TRUE(logs.contains("Agent switched to unauthorized state"));
  auth.logout();  // signed out already: the same, without a message
  EXPECT_TRUE(drain(auth).empty());
  EXPECT_EQ(mock.request_count(), 0u);
}

// A form missing either field gets a 400 page with its alert, and no request reaches the service.
// A 401 from the service becomes a 401 page. The email's %40 is form-decoded to @ before it
// reaches the login body.
TEST(SignInRoutes, AnswerThePagesWithTheirStatuses) {
  MockService mock;
  web::WebHarness web({mock.base_url(), std::nullopt});
  struct Case {
    std::string path, body;
    int status;
    std::string part;
  };
  const Case cases[] = {
      {"/login", "email=a%40b.c", 400, "<div class=\"alert alert-error\">Missing password</div>"},
      {"/login", "password=x", 400, "<div class=\"alert alert-error\">Missing email</div>"},
  };
  for (const auto& c : cases) {
    auto r = web.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.part), std::string::npos) << r.body;
  }
  EXPECT_EQ(mock.request_count(), 0u);

  mock.push_answer(MockService::LOGIN, ScriptedAnswer::error(401, "no"));
  auto refused = web.post("/login", "email=a%40b.c&password=bad");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("<div class=\"alert alert-error\">Invalid email or password</div>"),
            std::string::npos);

  // The service's error text is placed into the page HTML-escaped, so the markup shows as text.
  mock.push_answer(MockService::LOGIN, ScriptedAnswer::error(500, "<img src=x onerror=alert(1)>"));
  auto hostile = web.post("/login", "email=a%40b.c&password=bad");
  EXPECT_NE(hostile.body.find("Server error: &lt;img src=x onerror=alert(1)&gt;"), std::string::npos);

  // No scripted answer is left for LOGIN, so the mock's default answer lets this sign-in succeed.
  auto ok = web.post("/login", "email=a%40b.c&password=good");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("<div class=\"alert alert-success\">Successfully authorized agent!</div>"),
            std::string::npos);
  EXPECT_EQ(mock.requests_to(MockService::LOGIN).back().body,
            "{\n  \"email\": \"a@b.c\",\n  \"password\": \"good\"\n}");
  EXPECT_NE(web.get("/" + web.query()).body.find("Korvat Agent - Status"), std::string::npos);

  // After logout the root page shows the login view again instead of the status view.
  auto out = web.post("/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.body.find("<div class=\"alert alert-error\">You have been signed out.</div>"), std::string::npos);
  EXPECT_NE(web.get("/" + web.query()).body.find("Korvat Agent - Login"), std::string::npos);
}

// The held request is the 1st (LOGIN), the 2nd (AGENT_AUTHORIZE) or the 4th (AGENT_STATUS), which
// comes after both the new and the old token are authorized. In each case web.stop must return at
// once, the page must report a network error, and the old token and authorized state must be kept.
TEST(SignInRoutes, AStopWhileTheServiceHoldsTheSignInAnswersAtOnceAndStoresNothing) {
  struct Case {
    std::string_view held;
    std::size_t requests;  // recorded once the held one is in
  } cases[] = {
      {MockService::LOGIN, 1},
      {MockService::AGENT_AUTHORIZE, 2},
      {MockService::AGENT_STATUS, 4},  // after the old token's authorization
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    MockService mock;
    mock.set_answer(c.held, ScriptedAnswer::never_answer());
    web::WebHarness web({mock.base_url(), "old-token"});
    ASSERT_TRUE(config::store_registration_token("old-token").ok());
    testing::RawHttpResponse answer;
    // Used as the page thread's second lambda, so a held sign-in is released and the page thread
    // can be joined.
    const auto end_the_sign_in = [&] {
      web.stop();
      mock.release_hung();
    };
    JoiningThread page([&] { answer = web.post("/login", "email=a%40b.c&password=pw"); }, end_the_sign_in);
    // Waits until the held request has arrived and checks it is the last one recorded, so the stop
    // lands mid-call at the intended step.
    ASSERT_TRUE(mock.wait_for_requests(c.requests, EVENT_TIMEOUT));
    ASSERT_EQ(mock.requests().back().path, c.held);

    DoneFlag stopped;
    JoiningThread stopper(
        [&] {
          web.stop();
          stopped.set();
        },
        [&] { mock.release_hung(); });
    // Sooner than the call's own time-out would have ended the sign-in (or its release below).
    const bool at_once = stopped.wait_for(*API_CALL_TIMEOUTS.total);
    mock.release_hung();  // lets a sign-in that did not stop end
    stopper.join();
    page.join();
    EXPECT_TRUE(at_once);
    // Handed over before the server stops, so written rather than a 503.
    EXPECT_EQ(answer.status, 401);
    EXPECT_NE(answer.body.find("Network error: Request aborted by shutdown signal"), std::string::npos)
        << answer.body;
    EXPECT_EQ(stored_registry_token(), "old-token");
    EXPECT_EQ(web.auth->stored_token(), "old-token");
    EXPECT_TRUE(web.auth->is_authorized());
    EXPECT_TRUE(drain(*web.auth).empty());
  }
}

}  // namespace
}  // namespace korvat::korvat_client
