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

}  // namespace
}  // namespace korvat::web
