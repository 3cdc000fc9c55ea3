/*
 * Tests the local web server over real loopback connections started by WebHarness. The token check
 * runs first, on the raw query string, before the method or path is considered. Routing then goes
 * by method and exact path, and request bodies are read in chunked form, behind 100-continue, with
 * a size cap and with no length header. Other tests cover many idle sockets, restarting and
 * stopping, and reporting a port already in use. The last tests call form_field and
 * read_request_body directly, without a server.
 */
#include "web/server.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "support/log_capture.h"
#include "web/web_harness.h"
#include "support/os_errors.h"
#include "support/test_socket.h"

namespace korvat::web {
namespace {

using testing::LogCapture;
using testing::raw_http;
using testing::raw_http_exchange;

// The exact body of every 401 answer.
constexpr const char* UNAUTHORIZED = "Unauthorized: Invalid or missing token parameter";

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The token comes from the first query piece named exactly "token" that contains "="; later pieces
// are ignored. It is compared byte for byte with the access token, with no percent-decoding and no
// case folding. Any path passes once the token matches.
TEST(WebServer, TheFirstTokenPieceDecidesAsWrittenBeforeAnythingElse) {
  WebHarness web;
  const std::string t = web.auth->access_token();
  std::string encoded = t;
  // Replaces the first hyphen with its percent-encoding. The value means the same once decoded,
  // but must still be refused.
  encoded.replace(encoded.find('-'), 1, "%2D");
  struct Case {
    std::string method, target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/", 401},
      {"GET", "/?", 401},
      {"GET", "/?token=", 401},
      {"GET", "/?token=" + t, 200},
      {"GET", "/?token=" + t + "&token=wrong", 200},
      {"GET", "/?token=wrong&token=" + t, 401},
      {"GET", "/?x=1&token=" + t + "&y", 200},
      {"GET", "/?token&token=" + t, 200},  // a bare "token" piece is skipped
      {"GET", "/?=" + t + "&token=" + t, 200},
      {"GET", "/?token=" + encoded, 401},  // compared as written, not decoded
      {"GET", "/?tok%65n=" + t, 401},
      {"GET", "/?Token=" + t, 401},
      {"GET", "/?token=" + upper(t), 401},
      {"GET", "/?token=" + t + "x", 401},
      {"GET", "/?token=" + t.substr(1), 401},
      {"GET", "/?token=%20" + t, 401},
      {"GET", "/any/path/at/all?token=" + t, 200},
      // No token: refused before the method and the path are looked at.
      {"POST", "/login", 401},
      {"POST", "/nothing/here", 401},
      {"PUT", "/?token=wrong", 401},
      {"TRACE", "/", 401},
      {"DELETE", "/", 401},
      // Paths the server cannot decode to a clean name and methods it has no use for still
      // meet the token first.
      {"GET", "/%0A", 401},
      {"GET", "/a%0Db", 401},
      {"FOO", "/", 401},
      {"BREW", "/?token=wrong", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // POST and PUT get an empty body, so the server sees a complete request.
    const bool with_body = c.method == "POST" || c.method == "PUT";
    auto r = raw_http(web.port, c.method, c.target, with_body ? std::optional<std::string_view>("") : std::nullopt);
    EXPECT_EQ(r.status, c.status);
    // The two Content-Type values differ in the case of the charset; both are checked exactly.
    if (c.status == 401) {
      EXPECT_EQ(r.body, UNAUTHORIZED);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    } else {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

// After the token check, a GET to any path gets the login page when no credentials are stored.
// Paths are compared raw: case, percent-encoding and a trailing slash all make a different path,
// and so a 404. HEAD is not routed, so it gets a 404.
TEST(WebServer, RoutesByMethodAndRawPath) {
  WebHarness web;
  const std::string q = web.query();
  struct Case {
    std::string method, target;
    int status;
    std::string body_part;
  };
  const Case cases[] = {
      {"GET", "/" + q, 200, "<title>Korvat Agent - Login</title>"},
      {"GET", "/login" + q, 200, "<title>Korvat Agent - Login</title>"},
      {"HEAD", "/" + q, 404, ""},
      {"PUT", "/login" + q, 404, "Not Found"},
      {"POST", "/login/" + q, 404, "Not Found"},
      {"POST", "/Login" + q, 404, "Not Found"},
      {"POST", "/%6Cogin" + q, 404, "Not Found"},
      {"POST", "/settings/game/" + q, 404, "Not Found"},
      {"POST", "/" + q, 404, "Not Found"},
      {"DELETE", "/" + q, 404, "Not Found"},
      {"OPTIONS", "/" + q, 404, "Not Found"},
      {"PATCH", "/settings/game" + q, 404, "Not Found"},
      {"TRACE", "/" + q, 404, "Not Found"},
      {"GET", "/%0A" + q, 200, "<title>Korvat Agent - Login</title>"},
      {"GET", "/a%0Db" + q, 200, "<title>Korvat Agent - Login</title>"},
      {"POST", "/%0A" + q, 404, "Not Found"},
      {"FOO", "/" + q, 404, "Not Found"},
      {"POST", "/logout" + q, 200, "You have been signed out."},
      {"POST", "/settings/game" + q, 400, "Missing game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const bool with_body = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    auto r = raw_http(web.port, c.method, c.target, with_body ? std::optional<std::string_view>("") : std::nullopt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
    // A 404 body is exactly "Not Found", as plain text.
    if (c.body_part == "Not Found") {
      EXPECT_EQ(r.body, "Not Found");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    }
  }
}

// A harness started with a service address and a stored token serves the status page.
TEST(WebServer, GetShowsTheStatusPageWhenSignedIn) {
  WebHarness web({"https://service.example", "stored-token"});
  auto r = web.get("/anything" + web.query());
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Korvat Agent - Status</title>"), std::string::npos);
  EXPECT_NE(r.body.find("Agent Authorized &amp; Connected"), std::string::npos);
  // The first "alert" must be the style sheet's rule, which shows no message box is rendered.
  EXPECT_EQ(r.body.find("alert"), r.body.find("alert{"));  // no message box
}

// With no installer the answer is 500, yet the message still uses the success style, the reason is
// logged, and nothing is launched. After installer_ready is set, the same request succeeds and
// launches once.
TEST(WebServer, UpdateWithoutInstallerAnswers500AndLogsTheError) {
  WebHarness web({"https://service.example", "stored-token"});
  LogCapture logs;
  auto r = web.post("/update", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<div class=\"alert alert-success\">Failed to start the installer</div>"),
            std::string::npos);
  EXPECT_TRUE(logs.contains("No update has been downloaded"));
  EXPECT_EQ(web.launches, 0);

  web.installer_ready = true;
  r = web.post("/update", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<div class=\"alert alert-success\">Installer started</div>"), std::string::npos);
  EXPECT_NE(r.body.find("action=\"/update?token=" + web.auth->access_token() + "\""), std::string::npos);
  EXPECT_EQ(web.launches, 1);
}

TEST(WebServer, ReadsChunkedAndContinuedBodies) {
  WebHarness web;
  const std::string head = "POST /settings/game" + web.query() +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // The two chunks, "game=" (5 bytes) and "nope" (4 bytes), are joined into "game=nope", which
  // names an unknown game.
  auto chunked = raw_http_exchange(
      web.port, head + "Transfer-Encoding: chunked\r\n\r\n5\r\ngame=\r\n4\r\nnope\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, "Unknown game: nope");

  const std::string body = "game=ams2";
  auto continued = raw_http_exchange(
      web.port, head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
      body);
  // Exactly one interim 100 Continue is sent before the body is read. The body then lacks the
  // "enabled" field.
  EXPECT_EQ(continued.interim, std::vector<int>{100});
  EXPECT_EQ(continued.status, 400);
  EXPECT_EQ(continued.body, "Missing enabled");
}

TEST(WebServer, RefusesOversizedBodies) {
  WebHarness web;
  // One byte over MAX_REQUEST_BODY is refused with 413.
  auto r = web.post("/settings/game", std::string(MAX_REQUEST_BODY + 1, 'a'));
  EXPECT_EQ(r.status, 413);
}

TEST(WebServer, APostWithoutALengthHasAnEmptyBody) {
  WebHarness web;
  // The client keeps its side open: the server must not wait for more.
  auto r = raw_http_exchange(web.port, "POST /settings/game" + web.query() +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Missing game");
}

TEST(WebServer, ChunkedBodiesAreCappedAndNeverReadWithoutTheToken) {
  WebHarness web;
  const std::string chunked = " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
  // Without the token the answer comes before the body ends (it never does here), and no go-ahead
  // is given.
  auto refused = raw_http_exchange(
      web.port, "POST /settings/game" + chunked + "Expect: 100-continue\r\n\r\n10000\r\n" + std::string(4096, 'a'));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, UNAUTHORIZED);
  EXPECT_TRUE(refused.interim.empty());

  std::string big;
  // Each 4096-byte chunk (hex size 1000) is added while the count of bytes sent is at most the
  // cap, giving floor(cap/4096)+1 chunks. The total therefore always exceeds MAX_REQUEST_BODY.
  for (std::size_t sent = 0; sent <= MAX_REQUEST_BODY; sent += 4096) big += "1000\r\n" + std::string(4096, 'a') + "\r\n";
  auto too_large = raw_http_exchange(web.port, "POST /settings/game" + web.query() + chunked + "\r\n" + big);
  EXPECT_EQ(too_large.status, 413);
}

TEST(WebServer, IdleAndHalfSentConnectionsDoNotHoldUpARequest) {
  WebHarness web;
  std::vector<testing::TestSocket> idle;
  // 500 open connections, where every odd one sends only an unfinished request line. A real
  // request must still be answered within 2.5 s.
  for (int i = 0; i < 500; ++i) {
    idle.push_back(testing::TestSocket::connect_loopback(web.port));
    ASSERT_TRUE(idle.back().is_open());
    if (i % 2 == 1) {
      ASSERT_TRUE(testing::send_all(idle.back().native(), "GET /?token=" + web.auth->access_token()));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = web.get("/" + web.query());
  EXPECT_EQ(r.status, 200);
  // Well before the idle connections' 5 s for sending a request have run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// The harness is destroyed first, which closes its server, so a new server can bind the same port
// straight away.
TEST(WebServer, RestartsOnTheSamePortRightAfterAStop) {
  std::uint16_t port = 0;
  {
    WebHarness web;
    port = web.port;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(web.get("/" + web.query()).status, 200);
  }
  // The answered connections wait out their close on the server's side of the port.
  auto again = start_web_server(port);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ((*again)->port(), port);
  // Still only one listener per port.
  EXPECT_FALSE(start_web_server(port).ok());
}

// After stop, the log records the shutdown, and a request to the old port gets no HTTP status (0).
TEST(WebServer, StopsWhenTheRootTokenIsCancelled) {
  LogCapture logs;
  WebHarness web;
  const std::uint16_t port = web.port;
  web.stop();
  EXPECT_TRUE(logs.contains("Web server stopped"));
  // The listening socket is closed with the context.
  EXPECT_EQ(raw_http(port, "GET", "/").status, 0);
}

using testing::ADDRESS_IN_USE;
TEST(WebServer, PortInUseIsReportedAndLogged) {
  // Port 0 lets the system choose a free port. Starting again on that port fails, and the error
  // message, with the system's address-in-use text, is both returned and logged.
  auto first = start_web_server(0);
  ASSERT_TRUE(first.ok());
  LogCapture logs;
  auto second = start_web_server((*first)->port());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message.find(ADDRESS_IN_USE), std::string::npos) << second.error().message;
  EXPECT_TRUE(logs.contains("Failed to start web server: " + second.error().message));
}

// Field names are matched exactly, without decoding and with case, and pieces without "=" are
// skipped. The value is split at its first "=", "+" becomes a space, and malformed percent escapes
// stay literal. Invalid UTF-8 after decoding becomes the replacement character.
TEST(FormField, DecodesTheFirstFieldOfThatName) {
  struct Case {
    std::string body, name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a", "a", std::nullopt},
      {"a&a=3", "a", "3"},
      {"a=", "a", ""},
      {"a=&a=4", "a", ""},
      {"", "a", std::nullopt},
      {"b=1", "a", std::nullopt},
      {"name=J%C3%BCrgen", "name", "J\xC3\xBCrgen"},
      {"v=a+b", "v", "a b"},
      {"v=%2B%2b", "v", "++"},
      {"v=%zz", "v", "%zz"},
      {"v=abc%", "v", "abc%"},
      {"v=%4", "v", "%4"},
      {"v=%%41", "v", "%A"},
      {"v=a=b", "v", "a=b"},
      {"v=%FF", "v", "\xEF\xBF\xBD"},
      {"%61=1", "a", std::nullopt},  // names are not decoded
      {"A=1", "a", std::nullopt},
      {"x=1&&v=2", "v", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.name);
    EXPECT_EQ(form_field(c.body, c.name), c.value);
  }
}

// Here the lone invalid byte and the lead byte followed by "(" each become one replacement
// character. The "(" and the valid three-byte sequence after it are kept.
TEST(ReadRequestBody, ReplacesInvalidUtf8) {
  WebRequest request;
  request.body = "ok\xFF\xC3(\xE2\x82\xAC";
  auto body = read_request_body(request);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "ok\xEF\xBF\xBD\xEF\xBF\xBD(\xE2\x82\xAC");
}

}  // namespace
}  // namespace korvat::web
