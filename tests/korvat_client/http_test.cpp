/*
 * Tests send_request against a local MockService, which records each request it receives so the
 * tests can check what reached the server. The areas covered are header order and validation,
 * status codes returned without following redirects, a cap on the response body, streaming a body
 * into a sink and from a reader, cancellation through a stop token, and proxy choice from
 * environment variables. Each test first builds a ScopedEnv so that the machine's own proxy
 * settings cannot reroute its requests. post builds the common request with the API-call
 * time-outs.
 */
#include "korvat_client/http.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "base/done_flag.h"

#include "fixtures/mock_service.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/scoped_env.h"

namespace korvat::korvat_client {
namespace {

using testing::MockService;
using testing::ScriptedAnswer;

// Clears every proxy variable for one test, sets (or, with nullptr, removes) the given ones and
// puts them all back after.
class ScopedEnv {
 public:
  // All eight names are cleared before vars is applied, so a test that names only HTTP_PROXY runs
  // with every other proxy variable absent.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      env_.set(name, std::nullopt);
    for (const auto& [name, value] : vars)
      env_.set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  // The variables are restored when this member is destroyed, so the object must outlive every
  // request the test sends.
  testing::ScopedEnv env_;
};

// The method is left at HttpRequest's default; the streaming test sets Get explicitly when it
// needs another.
HttpRequest post(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeouts = API_CALL_TIMEOUTS;
  return r;
}

// X-B is added before X-A and must arrive first, so the transport keeps insertion order and does
// not sort. An empty value arrives empty rather than dropped, and the body goes out without a
// Content-Type or Expect header added.
TEST(HttpTransport, SendsHeadersInOrderAndEmptyValuesEmpty) {
  ScopedEnv env({});
  MockService mock;
  HttpRequest r = post(mock.base_url() + "/api/v1/agent/status");
  r.add_header("X-B", "2");
  r.add_header("X-A", "1");
  r.add_header("X-Empty", "");
  r.add_header("X-C", " spaced\tvalue");
  r.body = "payload";
  auto answer = send_request(r);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"authorized": true})");
  EXPECT_EQ(answer->header("content-type"), "application/json");
  // at(0) throws if the mock recorded nothing, which fails the test instead of reading past the
  // end.
  auto req = mock.requests().at(0);
  std::vector<std::string> names;
  for (const auto& h : req.headers)
    if (h.first.starts_with("X-")) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"X-B", "X-A", "X-Empty", "X-C"}));
  EXPECT_EQ(req.header("X-Empty"), "");
  EXPECT_EQ(req.header("X-C"), "spaced\tvalue");  // leading white space is not part of a value
  EXPECT_EQ(req.body, "payload");
  EXPECT_FALSE(req.header("Content-Type").has_value());
  EXPECT_FALSE(req.header("Expect").has_value());
}

// The cases are a CR/LF or a bare LF in a value, a NUL, a DEL, a space in a name, an empty name
// and a colon in a name. Every case must fail, and the count check after the loop proves each was
// refused before anything was sent.
TEST(HttpTransport, RefusesHeadersThatWouldSplitTheRequest) {
  ScopedEnv env({});
  MockService mock;
  // The NUL case is built with an explicit length of 3; a plain literal would stop at the NUL and
  // give just "a".
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "a\r\nX-B: b"}, {"X-A", "a\nb"}, {"X-A", std::string("a\0b", 3)}, {"X-A", "a\x7f"},
           {"X A", "v"}, {"", "v"}, {"X-A:", "v"}}) {
    HttpRequest r = post(mock.base_url() + "/api/v1/agent/status");
    r.add_header(name, value);
    EXPECT_FALSE(send_request(r).ok()) << name;
  }
  EXPECT_EQ(mock.request_count(), 0u);
}

// A non-2xx status is a successful result at this layer. The 302 comes back with its Location
// header untouched, and the 418 body is returned as sent.
TEST(HttpTransport, HandsBackEveryStatusAndFollowsNoRedirect) {
  ScopedEnv env({});
  MockService mock;
  ScriptedAnswer redirect = ScriptedAnswer::json(302, "");
  redirect.headers = {{"Location", mock.base_url() + "/api/v1/login"}};
  mock.push_answer("/moved", redirect);
  mock.push_answer("/teapot", ScriptedAnswer::json(418, "short and stout"));
  auto moved = send_request(post(mock.base_url() + "/moved"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("Location"), mock.base_url() + "/api/v1/login");
  auto teapot = send_request(post(mock.base_url() + "/teapot"));
  ASSERT_TRUE(teapot.ok());
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->body, "short and stout");
  EXPECT_EQ(mock.request_count(), 2u);  // the redirect was not followed
}

// The 100,000-byte body against a limit of 1,000 keeps exactly the first 1,000 bytes, marks
// body_too_long and still counts as ok. A limit equal to the body size is not too long, so the
// bound is inclusive.
TEST(HttpTransport, KeepsAtMostTheBodyLimit) {
  ScopedEnv env({});
  MockService mock;
  mock.set_answer("/big", ScriptedAnswer::json(200, std::string(100'000, 'x')));
  HttpRequest r = post(mock.base_url() + "/big");
  r.max_response_body = 1'000;
  auto answer = send_request(r);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body_too_long);
  EXPECT_EQ(answer->body.size(), 1'000u);

  r.max_response_body = 100'000;
  auto exact = send_request(r);
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->body_too_long);
  EXPECT_EQ(exact->body.size(), 100'000u);
}

// With a body_sink, the 3,000,000 bytes go to the sink and answer->body stays empty. The second
// half shows that a sink's error ends the request with that error's own message.
TEST(HttpTransport, GetStreamsTheBodyIntoASink) {
  ScopedEnv env({});
  MockService mock;
  std::string archive(3'000'000, '\0');
  // Because 13 is odd, i*13 taken as a byte cycles through all 256 values, including zero. Any
  // dropped, reordered or NUL-truncated chunk would therefore show in the comparison.
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 13);
  mock.set_download("/downloads/setup.zip", archive);
  HttpRequest r;
  r.method = HttpMethod::Get;
  r.url = mock.base_url() + "/downloads/setup.zip";
  std::string received;
  r.body_sink = [&](std::span<const std::uint8_t> bytes) {
    received.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Status{};
  };
  auto answer = send_request(r);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(received, archive);
  EXPECT_EQ(mock.requests().at(0).method, "GET");

  r.body_sink = [](std::span<const std::uint8_t>) -> Status { return make_error("disk full"); };
  auto failed = send_request(r);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "disk full");
}

// The reader supplies 10 bytes on each of two calls and fails on the third. calls == 3 shows the
// transport keeps reading until the failure, and the reader's text is returned unchanged as the
// request's error. The lambda assumes every buffer it is given holds at least 10 bytes.
TEST(HttpTransport, ReaderFailureEndsTheRequestWithItsText) {
  ScopedEnv env({});
  MockService mock;
  HttpRequest r = post(mock.base_url() + "/api/v1/telemetry/upload");
  int calls = 0;
  r.body_reader = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    if (++calls > 2) return make_error("reader broke");
    std::fill(buffer.begin(), buffer.begin() + 10, std::uint8_t{'a'});
    return std::size_t{10};
  };
  auto answer = send_request(r);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "reader broke");
  EXPECT_EQ(calls, 3);
}

// LOGIN never answers, so the request sits waiting for its answer until the token is cancelled.
// The second lambda given to JoiningThread releases the held answer so the thread can end.
TEST(HttpTransport, ItsStopTokenEndsTheWaitForTheAnswerAtOnce) {
  ScopedEnv env({});
  MockService mock;
  mock.set_answer(MockService::LOGIN, ScriptedAnswer::never_answer());
  HttpRequest r = post(mock.base_url() + std::string(MockService::LOGIN));
  r.stop = ShutdownToken();
  DoneFlag ended;
  // The result starts as an error, so a thread that never assigned it still reads as a failure.
  Result<HttpResponse> answer = make_error("not sent");
  testing::JoiningThread request(
      [&] {
        answer = send_request(r);
        ended.set();
      },
      [&] { mock.release_hung(); });
  // Waiting until the mock has the request makes the cancel land while the answer is awaited, not
  // before the connection is made.
  ASSERT_TRUE(mock.wait_for_requests(1, testing::EVENT_TIMEOUT));
  r.stop->cancel();
  // Sooner than the request's own time-out would have ended it (or its release below).
  const bool at_once = ended.wait_for(*API_CALL_TIMEOUTS.total);
  mock.release_hung();  // lets a request that did not stop end
  request.join();
  EXPECT_TRUE(at_once);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, REQUEST_STOPPED_TEXT);

  // Cancelled before it starts, it sends nothing.
  auto late = send_request(r);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, REQUEST_STOPPED_TEXT);
  EXPECT_EQ(mock.request_count(), 1u);
}

// The .invalid top-level domain never resolves, so each request can only succeed through the
// proxy. The proxy must see the absolute URL as the request target and the bare path as the path.
TEST(HttpTransport, UsesTheProxyNamedInUpperOrLowerCase) {
  MockService proxy;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    const std::string proxy_url = proxy.base_url();
    ScopedEnv env({{name, proxy_url.c_str()}});
    auto answer = send_request(post("http://korvat-proxy-test.invalid/api/v1/agent/status"));
    ASSERT_TRUE(answer.ok()) << name << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200);
  }
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "http://korvat-proxy-test.invalid/api/v1/agent/status");
    EXPECT_EQ(r.path, "/api/v1/agent/status");
  }
}

// HTTP_PROXY is set, yet the direct service receives both requests and the proxy none, in both
// letter cases of the variable. The direct request also carries the origin-form target, not the
// absolute URL.
TEST(HttpTransport, NoProxyHostsGoDirect) {
  MockService proxy;
  MockService direct;
  const std::string proxy_url = proxy.base_url();
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}, {name, "example.org,127.0.0.1"}});
    auto answer = send_request(post(direct.base_url() + "/api/v1/agent/status"));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
  }
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(direct.request_count(), 2u);
  EXPECT_EQ(direct.requests().at(0).target, "/api/v1/agent/status");
}

// An https proxy variable applies only to https URLs, so this http request goes straight to
// direct.
TEST(HttpTransport, HttpsProxyVariableIsNotUsedForHttp) {
  MockService proxy;
  MockService direct;
  const std::string proxy_url = proxy.base_url();
  ScopedEnv env({{"HTTPS_PROXY", proxy_url.c_str()}});
  ASSERT_TRUE(send_request(post(direct.base_url() + "/api/v1/agent/status")).ok());
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(direct.request_count(), 1u);
}

}  // namespace
}  // namespace korvat::korvat_client
