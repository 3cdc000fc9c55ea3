/*
 * Tests the local web server through WebHarness, which runs the server and gives its port, a query
 * that carries the access token and the root shutdown token, and through MockService, which stands
 * in for the remote service. The stop and load tests hold the mock's sign-in answer, so a request
 * is still in flight when the server is stopped or flooded with more connections than it keeps
 * open. The HTTP tests write raw bytes to a socket and read the single answer: a strict parse of
 * the request line, headers, Content-Length, Transfer-Encoding, chunk size lines and trailers, one
 * answer per connection, HEAD answers without a body, and a seeded mutation run. Paths such as
 * /nothing answer 404 only once a request has passed parsing and the token check, so a 404 marks a
 * request that was accepted.
 */
#include "web/local_server.h"

#include <future>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/mock_service.h"
#include "support/event_timeout.h"
#include "support/raw_http.h"
#include "support/test_socket.h"
#include "web/web_harness.h"

namespace korvat::web {
namespace {

using testing::MockService;
using testing::raw_http;
using testing::raw_http_exchange;
using testing::ScriptedAnswer;

// A form-encoded sign-in body; its contents only need to reach the mock.
constexpr std::string_view SIGN_IN_FORM = "email=driver%40example.com&password=pw";

// The service's sign-in answer, held until the test lets it go.
ScriptedAnswer held(ScriptedAnswer answer) {
  // With hang set, the mock keeps this answer until release_hung.
  answer.hang = true;
  return answer;
}

TEST(LocalServerStop, TheAnswerHandedOverAtAStopIsWrittenNotReplaced) {
  struct Case {
    const char* name;
    ScriptedAnswer sign_in;  // what the service holds back
  };
  // A success and a refusal from the service must end the same way once a stop has come.
  const Case cases[] = {
      {"signed in", ScriptedAnswer::json(200, R"({"token": "mock-agent-token"})")},
      {"refused", ScriptedAnswer::error(401, "bad")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockService mock;
    mock.set_answer(MockService::LOGIN, held(c.sign_in));
    // The harness's server talks to the mock, so the /login post waits on the held answer.
    WebHarness web({mock.base_url(), std::nullopt});
    auto answer = std::async(std::launch::async, [&] {
      return raw_http(web.port, "POST", "/login" + web.query(), SIGN_IN_FORM);
    });
    // The stop comes while web_server waits for the service; the stop ends the sign-in, and
    // its own failure is the last answer handed over, after the stop.
    ASSERT_TRUE(mock.wait_for_requests(1, testing::EVENT_TIMEOUT));
    web.root.cancel();
    // Released only after the cancel, so the service's answer arrives too late to be used.
    mock.release_hung();
    const auto r = answer.get();
    // Both cases give 401 with the shutdown error, whatever the mock held back.
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("Network error: Request aborted by shutdown signal"), std::string::npos) << r.body;
    // Stopped only after the answer has been read.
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
  // The sign-in is parked at the mock while the other connections arrive.
  ASSERT_TRUE(mock.wait_for_requests(1, testing::EVENT_TIMEOUT));

  // More complete requests than the server holds connections open: the rest wait their turn.
  const std::string get = "GET /" + web.query() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<testing::TestSocket> waiting;
  // 44 more connections than MAX_OPEN_CONNECTIONS, each with a complete request, so the server
  // needs no further bytes from any of them.
  for (std::size_t i = 0; i < MAX_OPEN_CONNECTIONS + 44; ++i) {
    waiting.push_back(testing::TestSocket::connect_loopback(web.port));
    ASSERT_TRUE(waiting.back().is_open()) << i;
    ASSERT_TRUE(testing::send_all(waiting.back().native(), get)) << i;
  }
  // Releasing the sign-in frees its connection, and the waiting ones are then taken in turn.
  mock.release_hung();
  EXPECT_EQ(sign_in.get().status, 200);
  int answered = 0;
  for (const auto& s : waiting) {
    const auto r = testing::receive_http_answer(s.native());
    if (r.status == 200 && r.body.find("<title>Korvat Agent - Status</title>") != std::string::npos) ++answered;
  }
  // Every waiting connection gets the status page; none is dropped or refused.
  EXPECT_EQ(answered, static_cast<int>(waiting.size()));
}

// Requests as raw bytes, each on a connection the client keeps open: an answer that only a
// time-out would bring never comes (status 0).
TEST(LocalServerHttp, RefusesWhatHttp11RefusesAndAcceptsWhatItAccepts) {
  WebHarness web;
  const std::string q = web.query();
  const std::string host = "Host: 127.0.0.1\r\n";
  // The head without its blank line, so each case can append headers. /nothing answers 404 only
  // after it has been parsed.
  const std::string get = "GET /" + q + " HTTP/1.1\r\n" + host;
  const std::string post = "POST /nothing" + q + " HTTP/1.1\r\n" + host;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Identical repeats of Content-Length pass and differing ones fail; chunked must be the last
  // coding; an unknown coding before it gives 501. HTTP/1.2 counts as 1.x and needs a Host, 2.0
  // gives 505, and 1.10 is malformed. A chunk size of 0x100000000 gives 413 before any data is
  // read.
  const Case cases[] = {
      {"plain", get + "\r\n", 200},
      // Framing that two readers could read two ways.
      {"two Content-Length values", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400},
      {"a Content-Length list of two values", post + "Content-Length: 5, 6\r\n\r\nabcdef", 400},
      {"the same Content-Length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 404},
      {"a Content-Length list of the same value", post + "Content-Length: 3, 3\r\n\r\nabc", 404},
      {"a signed Content-Length", post + "Content-Length: +3\r\n\r\nabc", 400},
      {"two Transfer-Encoding fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked not the last coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"an unknown coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      // Line ends other than CR LF.
      {"LF in a header", get + "X: a\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"CR in a header", get + "X: a\rb\r\n\r\n", 400},
      {"LF in the request line", "GET /" + q + "\n HTTP/1.1\r\n" + host + "\r\n", 400},
      {"CR in the request line", "GET /\r" + q + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"lines ending in LF", "GET /" + q + " HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
      {"a head ending in LF", get + "\n", 400},
      {"a header folded onto a second line", get + "X: a\r\n b\r\n\r\n", 400},
      // Control bytes.
      {"NUL in the method", std::string("G\0ET /", 6) + q + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"NUL in the target", std::string("GET /\0", 6) + q + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"NUL in a header value", get + std::string("X: a\0b\r\n\r\n", 10), 400},
      {"NUL in a header name", get + std::string("X\0: a\r\n\r\n", 9), 400},
      {"ESC in the method", "G\x1b" "ET /" + q + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"DEL in the target", "GET /\x7f" + q + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a control byte in a header value", get + "X: a\x01" "b\r\n\r\n", 400},
      {"a tab in a header value", get + "X: a\tb\r\n\r\n", 200},
      {"a byte above 0x7F in a header value", get + "X: J\xc3\xbcrgen\r\n\r\n", 200},
      {"a byte above 0x7F in the target", "GET /\xc3\xbc" + q + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a space in a header name", get + "X : a\r\n\r\n", 400},
      {"a header without a colon", get + "X\r\n\r\n", 400},
      // Host.
      {"HTTP/1.1 without a Host", "GET /" + q + " HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", get + host + "\r\n", 400},
      {"HTTP/1.0 with two Hosts", "GET /" + q + " HTTP/1.0\r\n" + host + host + "\r\n", 400},
      {"HTTP/1.0 without a Host", "GET /" + q + " HTTP/1.0\r\n\r\n", 200},
      // Versions.
      {"HTTP/1.2", "GET /" + q + " HTTP/1.2\r\n" + host + "\r\n", 200},
      {"HTTP/1.2 without a Host", "GET /" + q + " HTTP/1.2\r\n\r\n", 400},
      {"HTTP/2.0", "GET /" + q + " HTTP/2.0\r\n" + host + "\r\n", 505},
      {"HTTP/1.10", "GET /" + q + " HTTP/1.10\r\n" + host + "\r\n", 400},
      {"lower-case http", "GET /" + q + " http/1.1\r\n" + host + "\r\n", 400},
      {"two spaces after the method", "GET  /" + q + " HTTP/1.1\r\n" + host + "\r\n", 400},
      // What a tolerant reader skips.
      {"an empty line before the request line", "\r\n" + get + "\r\n", 200},
      {"chunk sizes with leading zeros",
       post + "Transfer-Encoding: chunked\r\n\r\n000000000003\r\nabc\r\n0004\r\ndefg\r\n000\r\n\r\n", 404},
      {"a chunk size beyond the cap", post + "Transfer-Encoding: chunked\r\n\r\n0100000000\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = raw_http_exchange(web.port, c.request);
    EXPECT_EQ(r.status, c.status);
    // Status 0 means no answer came on the kept-open connection; any answer that does come is
    // HTTP/1.1, even to 1.0 or 1.2 requests.
    if (r.status != 0) {
      EXPECT_EQ(r.version, "HTTP/1.1");
    }
  }
}

// The body's lines, each on a connection the client keeps open (or half-closes, where the case
// says so): a chunk's size line and the trailer section are read as strictly as the head.
TEST(LocalServerHttp, ReadsChunkLinesAndTrailersAsStrictlyAsTheHead) {
  WebHarness web;
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string post = "POST /nothing" + web.query() + head;
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // The body up to the zero-size chunk; each case adds the trailer section.
  const std::string last = chunked + "3\r\nabc\r\n0\r\n";  // the trailer section follows
  struct Case {
    const char* name;
    std::string request;
    int status;
    // Closing the sending side ends the stream mid-message, so the server must answer 400 instead
    // of waiting for bytes.
    bool half_close = false;
  };
  // A trailer line may be longer than a chunk line because trailers share the head's cap. Twenty
  // trailers of about 1,000 bytes each go past that cap. A request without the token gets 401
  // although its trailer section is bad. In Content-Length, leading zeros are skipped: 100000
  // gives 413, and 19 significant digits give 400.
  const Case cases[] = {
      // Trailer sections.
      {"no trailer", last + "\r\n", 404},
      {"two trailers", last + "X-Sum: 1\r\nY:\t b \r\n\r\n", 404},
      {"a byte above 0x7F in a trailer value", last + "X: J\xc3\xbcrgen\r\n\r\n", 404},
      {"a bare LF ending the trailer section", last + "\n", 400},
      {"a trailer ending in LF", last + "X: a\n\r\n", 400},
      {"a bare CR in a trailer", last + "X: a\rb\r\n\r\n", 400},
      {"a bare CR ending the trailer section", last + "\r\r\n", 400},
      {"NUL in a trailer value", last + std::string("X: a\0b\r\n\r\n", 10), 400},
      {"NUL in a trailer name", last + std::string("X\0: a\r\n\r\n", 9), 400},
      {"a control byte in a trailer value", last + "X: a\x01" "b\r\n\r\n", 400},
      {"a trailer without a colon", last + "X\r\n\r\n", 400},
      {"a space in a trailer name", last + "X : a\r\n\r\n", 400},
      {"a trailer folded onto a second line", last + "X: a\r\n b\r\n\r\n", 400},
      {"a trailer line longer than a chunk line may be", last + "X: " + std::string(2000, 'a') + "\r\n\r\n", 404},
      {"a trailer section beyond the head's cap", last + [] {
         std::string t;
         // Each line is "X<i>: " followed by 1,000 'a' bytes, about 20 KB in all.
         for (int i = 0; i < 20; ++i) t += "X" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
         return t + "\r\n";
       }(), 400},
      {"a half-close before the trailer section", last, 400, true},
      {"a half-close after a trailer", last + "X: a\r\n", 400, true},
      {"a half-close in a chunk", chunked + "3\r\nab", 400, true},
      {"a bad trailer without the token", "POST /nothing" + head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\n",
       401},
      // Chunk size lines.
      {"an extension", chunked + "3;a\r\nabc\r\n0;b\r\n\r\n", 404},
      {"extensions with values", chunked + "3;a=1;b=\"x \\\"y\\\"\"\r\nabc\r\n0\r\n\r\n", 404},
      {"blanks around ; and =", chunked + "3 ; a = 1\t;\tb\t=\t\"\"\r\nabc\r\n0\r\n\r\n", 404},
      {"a byte above 0x7F in a quoted extension", chunked + "3;a=\"\xc3\xbc\"\r\nabc\r\n0\r\n\r\n", 404},
      {"a space before the size", chunked + " 3\r\nabc\r\n0\r\n\r\n", 400},
      {"a space after the size", chunked + "3 \r\nabc\r\n0\r\n\r\n", 400},
      {"a tab after the size", chunked + "3\t\r\nabc\r\n0\r\n\r\n", 400},
      {"a blank after an extension", chunked + "3;a \r\nabc\r\n0\r\n\r\n", 400},
      {"a blank after an extension's value", chunked + "3;a=1 \r\nabc\r\n0\r\n\r\n", 400},
      {"an extension without a name", chunked + "3;=1\r\nabc\r\n0\r\n\r\n", 400},
      {"an extension without its value", chunked + "3;a=\r\nabc\r\n0\r\n\r\n", 400},
      {"an extension after blanks without a ;", chunked + "3 a\r\nabc\r\n0\r\n\r\n", 400},
      {"a space in an extension's token value", chunked + "3;a=b c\r\nabc\r\n0\r\n\r\n", 400},
      {"an unclosed quoted extension", chunked + "3;a=\"b\r\nabc\r\n0\r\n\r\n", 400},
      {"a control byte in a quoted extension", chunked + "3;a=\"\x01\"\r\nabc\r\n0\r\n\r\n", 400},
      {"a bare LF in an extension", chunked + "3;a\nb\r\nabc\r\n0\r\n\r\n", 400},
      {"a control byte in an extension", chunked + "3;a\x01\r\nabc\r\n0\r\n\r\n", 400},
      {"NUL after the size", chunked + std::string("3\0\r\nabc\r\n0\r\n\r\n", 15), 400},
      {"a size line ending in LF", chunked + "3\n", 400},
      {"a chunk's data ending in LF", chunked + "3\r\nabc\n", 400},
      {"a size with 0x", chunked + "0x3\r\nabc\r\n0\r\n\r\n", 400},
      {"a size line beyond its cap in one piece", chunked + "3;" + std::string(2000, 'a') + "\r\nabc\r\n0\r\n\r\n",
       400},
      // Content-Length: leading zeros are no digits of the value, which stays capped.
      {"a Content-Length of 19 digits that is 3", post + "Content-Length: 0000000000000000003\r\n\r\nabc", 404},
      {"a Content-Length of 25 zeros", post + "Content-Length: " + std::string(25, '0') + "\r\n\r\n", 404},
      {"a Content-Length of leading zeros and too large a value",
       post + "Content-Length: 000000000000000000000100000\r\n\r\n", 413},
      {"a Content-Length of 19 significant digits", post + "Content-Length: 1000000000000000000\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, so no case sees bytes left over from another.
    const testing::TestSocket s = testing::TestSocket::connect_loopback(web.port);
    ASSERT_TRUE(s.is_open());
    ASSERT_TRUE(testing::send_all(s.native(), c.request));
    // Half-closes only in the cases that ask for it; the others stay open, so a server still
    // waiting for bytes shows up as the wrong status.
    if (c.half_close) testing::shutdown_send(s.native());
    const auto r = testing::receive_http_answer(s.native());
    EXPECT_EQ(r.status, c.status);
  }
}

// A second request sent right behind a chunked one: the first message ends where its trailer
// section ends, so the second is never read as more trailer lines. One request is answered per
// connection, and then the connection is closed.
TEST(LocalServerHttp, AChunkedRequestEndsWhereItsTrailerSectionEnds) {
  WebHarness web;
  const std::string q = web.query();
  const std::string host = "Host: 127.0.0.1\r\n";
  // The first request stops after the zero-size chunk; each case supplies its trailer section, and
  // the second request follows directly.
  const std::string first = "POST /nothing" + q + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                            "3\r\nabc\r\n0\r\n";
  const std::string second = "GET /" + q + " HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    const char* name;
    std::string trailers;
    int status;
  };
  const Case cases[] = {
      {"trailers", "X-Sum: 1\r\nY: 2\r\n\r\n", 404},
      {"no trailer", "\r\n", 404},
      // Where another reader ends the message at the bare LF.
      {"a bare LF ending the trailer section", "\n", 400},
      {"a trailer ending in LF", "X: a\n", 400},
      // The blank line that would end it comes only with the second request.
      {"no blank line after the trailers", "X: a\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both requests go out in one write; only the first may be answered.
    const auto r = raw_http_exchange(web.port, first + c.trailers + second);
    EXPECT_EQ(r.status, c.status);
    // The connection is closed after the single answer, so the second request is never answered.
    EXPECT_EQ(r.header("Connection"), "close");
    // The one answer and nothing after it.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body.find("HTTP/1.1"), std::string::npos) << r.body;
  }
}

TEST(LocalServerHttp, AHeadAnswerHasNoBodyWhoeverGivesIt) {
  WebHarness web;
  const std::string q = web.query();
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a route", "HEAD /" + q + " HTTP/1.1\r\n" + host + "\r\n", 404},
      {"no token", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 401},
      {"a head too large", "HEAD /" + q + " HTTP/1.1\r\n" + host + "X: " + std::string(MAX_REQUEST_HEAD, 'a'), 431},
      {"a bad header", "HEAD /" + q + " HTTP/1.1\r\n" + host + "X\r\n\r\n", 400},
      {"lines ending in LF", "HEAD /" + q + " HTTP/1.1\n", 400},
      {"after an empty line", "\r\nHEAD /" + q + " HTTP/1.1\r\n" + host + "X\r\n\r\n", 400},
      {"HTTP/2.0", "HEAD /" + q + " HTTP/2.0\r\n" + host + "\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = raw_http_exchange(web.port, c.request);
    EXPECT_EQ(r.status, c.status);
    // Even error answers to HEAD carry no body.
    EXPECT_EQ(r.body, "");
    // The length the body would have had.
    const auto length = r.header("Content-Length");
    // Content-Length gives the size of the body a GET would have received, so it is present and
    // not zero.
    EXPECT_TRUE(length && *length != "0") << length.value_or("none");
  }
}

// Valid requests with a few bytes changed, put in or taken out: whatever the head turns into,
// the server answers it (or closes the connection) without reaching a route unless the token
// came through whole, and goes on answering.
TEST(LocalServerHttp, MangledRequestsNeverReachARouteWithoutTheToken) {
  WebHarness web;
  const std::string q = web.query();
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string seeds[] = {
      "GET /" + q + " HTTP/1.1\r\n" + host + "Accept: text/html\r\n\r\n",
      "HEAD /" + q + " HTTP/1.1\r\n" + host + "\r\n",
      "POST /nothing" + q + " HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\ngame=ams2",
      "POST /nothing" + q + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4\r\ngame\r\n0\r\n\r\n",
  };
  // Bytes that matter to the parser: NUL, CR, LF, separators, DEL, bytes above 0x7F, and a few
  // token characters. sizeof - 1 drops only the array's terminating NUL and keeps the leading one.
  static constexpr char SPECIALS[] = "\0\r\n :,;?&=%\t\x7f\x80\xff" "0aH/";
  const std::string specials(SPECIALS, sizeof SPECIALS - 1);
  // A fixed seed, so a failing round can be reproduced.
  std::mt19937 random(30);
  // Uniform over [0, n - 1]; requests never become empty, because at most three bytes are removed
  // from long seeds.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 1000; ++round) {
    std::string request = seeds[pick(std::size(seeds))];
    // One to three edits, each placed uniformly over the current request.
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      const std::size_t at = pick(request.size());
      // Half the new bytes come from the special set and half from all 256 values.
      const char byte = pick(2) == 0 ? specials[pick(specials.size())] : static_cast<char>(pick(256));
      // Each edit replaces, inserts or erases one byte.
      switch (pick(3)) {
        case 0: request[at] = byte; break;
        case 1: request.insert(at, 1, byte); break;
        default: request.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(request));
    const testing::TestSocket s = testing::TestSocket::connect_loopback(web.port);
    ASSERT_TRUE(s.is_open());
    ASSERT_TRUE(testing::send_all(s.native(), request));
    // Nothing more comes: a head or body left unfinished ends with the connection.
    testing::shutdown_send(s.native());
    const auto r = testing::receive_http_answer(s.native());
    // Every answer is one of the statuses the strict tests produce; 0 means the connection closed
    // without an answer.
    EXPECT_TRUE(r.status == 0 || r.status == 200 || r.status == 400 || r.status == 401 || r.status == 404 ||
                r.status == 413 || r.status == 431 || r.status == 501 || r.status == 505)
        << r.status;
    // A route is reached only if the token query and the version prefix survived the edits intact.
    if (r.status == 200 || r.status == 404) {
      EXPECT_NE(request.find(q + " HTTP/1."), std::string::npos);
    }
  }
  // After 1,000 mangled requests, the server still answers a valid one.
  EXPECT_EQ(web.get("/" + q).status, 200);
}

}  // namespace
}  // namespace korvat::web
