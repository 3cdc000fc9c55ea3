#include "web/local_server.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/mock_service.h"
#include "support/raw_http.h"
#include "support/test_socket.h"
#include "web/web_harness.h"

namespace korvat::web {
namespace {

using testing::MockService;
using testing::raw_http;
using testing::raw_http_exchange;
using testing::ScriptedAnswer;

constexpr std::string_view SIGN_IN_FORM = "email=driver%40example.com&password=pw";

// The service's sign-in answer, held until the test lets it go.
ScriptedAnswer held(ScriptedAnswer answer) {
  answer.hang = true;
  return answer;
}

TEST(LocalServerStop, TheAnswerHandedOverAtAStopIsWrittenNotReplaced) {
  struct Case {
    const char* name;
    ScriptedAnswer sign_in;
    int status;
    std::string page_part;
  };
  const Case cases[] = {
      {"signed in", ScriptedAnswer::json(200, R"({"token": "mock-agent-token"})"), 200,
       "Successfully authorized agent!"},
      {"refused", ScriptedAnswer::error(401, "bad"), 401, "Invalid email or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockService mock;
    mock.set_answer(MockService::LOGIN, held(c.sign_in));
    WebHarness web({mock.base_url(), std::nullopt});
    auto answer = std::async(std::launch::async, [&] {
      return raw_http(web.port, "POST", "/login" + web.query(), SIGN_IN_FORM);
    });
    // The stop comes while web_server waits for the service; the sign-in then ends and its
    // answer is the last one handed over.
    ASSERT_TRUE(mock.wait_for_requests(1, std::chrono::seconds(10)));
    web.root.cancel();
    mock.release_hung();
    const auto r = answer.get();
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.page_part), std::string::npos) << r.body;
    web.stop();
  }
}

TEST(LocalServerFull, ASlowSignInDelaysTheRequestsBehindItWithoutLosingOne) {
  MockService mock;
  mock.set_answer(MockService::LOGIN, held(ScriptedAnswer::json(200, R"({"token": "mock-agent-token"})")));
  WebHarness web({mock.base_url(), std::nullopt});
  auto sign_in = std::async(std::launch::async, [&] {
    return raw_http(web.port, "POST", "/login" + web.query(), SIGN_IN_FORM);
  });
  ASSERT_TRUE(mock.wait_for_requests(1, std::chrono::seconds(10)));

  // More complete requests than the server holds connections open: the rest wait their turn.
  const std::string get = "GET /" + web.query() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<testing::TestSocket> waiting;
  for (std::size_t i = 0; i < MAX_OPEN_CONNECTIONS + 44; ++i) {
    waiting.push_back(testing::TestSocket::connect_loopback(web.port));
    ASSERT_TRUE(waiting.back().is_open()) << i;
    ASSERT_TRUE(testing::send_all(waiting.back().native(), get)) << i;
  }
  mock.release_hung();
  EXPECT_EQ(sign_in.get().status, 200);
  int answered = 0;
  for (const auto& s : waiting) {
    const auto r = testing::receive_http_answer(s.native());
    if (r.status == 200 && r.body.find("<title>Korvat Agent - Status</title>") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(waiting.size()));
}

}  // namespace
}  // namespace korvat::web
