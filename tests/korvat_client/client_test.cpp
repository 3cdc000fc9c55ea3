/*
 * Tests the client's helpers that need no network: ApiError texts, URL joining, check_response's
 * status mapping and logging, and strict JSON reading of service records and upload warnings. They
 * also cover JSON text writing, RFC 3339 timestamps, the base-URL policy and proxy selection from
 * the environment. Most tests are tables whose rows run through a single call. Responses are built
 * in memory by answer, and LogCapture checks the level, target and exact message of each log
 * record.
 */
#include "korvat_client/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "korvat_client/base_url.h"
#include "korvat_client/json_body.h"
#include "support/log_capture.h"

namespace korvat::korvat_client {
namespace {

using testing::LogCapture;
using Kind = ApiError::Kind;

// Each constructor adds a fixed prefix to its text, while unauthorized has a fixed text of its
// own. fmt formatting gives the same string. The comparisons fix the declared order of the kinds,
// so reordering the enum fails this test.
TEST(ApiError, DisplayTexts) {
  EXPECT_EQ(ApiError::unauthorized().to_string(), "Invalid email or password");
  EXPECT_EQ(ApiError::rate_limited("slow").to_string(), "Rate limited: slow");
  EXPECT_EQ(ApiError::server("db down").to_string(), "Server error: db down");
  EXPECT_EQ(ApiError::network("refused").to_string(), "Network error: refused");
  EXPECT_EQ(ApiError::data("bad").to_string(), "Data error: bad");
  EXPECT_EQ(fmt::format("{}", ApiError::server("x")), "Server error: x");
  // The variants keep their order.
  EXPECT_LT(static_cast<int>(Kind::Unauthorized), static_cast<int>(Kind::RateLimited));
  EXPECT_LT(static_cast<int>(Kind::RateLimited), static_cast<int>(Kind::Server));
  EXPECT_LT(static_cast<int>(Kind::Server), static_cast<int>(Kind::Network));
  EXPECT_LT(static_cast<int>(Kind::Network), static_cast<int>(Kind::Data));
}

// Every trailing slash of the base is removed and any path prefix is kept. An empty or all-slash
// base leaves only the path.
TEST(JoinUrl, RemovesEveryTrailingSlashOfTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.example", "/api/v1/login", "https://api.example/api/v1/login"},
      {"https://api.example/", "/api/v1/login", "https://api.example/api/v1/login"},
      {"https://api.example///", "/api/v1/login", "https://api.example/api/v1/login"},
      {"https://api.example/prefix/", "/api/v1/agent/status", "https://api.example/prefix/api/v1/agent/status"},
      {"", "/api/v1/login", "/api/v1/login"},
      {"///", "/api/v1/login", "/api/v1/login"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.url) << c.base;
}

// too_long marks a response whose body the HTTP layer cut short.
HttpResponse answer(int status, std::string body, bool too_long = false) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.body_too_long = too_long;
  return r;
}

// A 401 maps to Unauthorized with empty text and a 429 to RateLimited. Every other non-2xx status
// maps to Server, 302 and 403 included. The text is the readable "error" member, or else "HTTP
// status N" (a fixed wait hint for 429). Each call logs exactly one Error line with the message or
// "no error description".
TEST(CheckResponse, MapsStatusesAndLogsTheServiceMessage) {
  struct Case {
    int status;
    std::string body;
    bool too_long;
    Kind kind;
    std::string text;
    std::string log_line;
  };
  const Case cases[] = {
      {500, R"({"error": "db down"})", false, Kind::Server, "db down", "Server returned HTTP 500: db down"},
      {502, "<html><body>Bad gateway</body></html>", false, Kind::Server, "HTTP status 502",
       "Server returned HTTP 502: no error description"},
      {503, "", false, Kind::Server, "HTTP status 503", "Server returned HTTP 503: no error description"},
      {403, R"({"error": "forbidden"})", false, Kind::Server, "forbidden", "Server returned HTTP 403: forbidden"},
      {429, "", false, Kind::RateLimited, "Too many requests, please wait before retrying",
       "Server returned HTTP 429: no error description"},
      {429, R"({"error": "slow down"})", false, Kind::RateLimited, "slow down",
       "Server returned HTTP 429: slow down"},
      {401, R"({"error": "bad token"})", false, Kind::Unauthorized, "", "Server returned HTTP 401: bad token"},
      {401, "", false, Kind::Unauthorized, "", "Server returned HTTP 401: no error description"},
      // The record's array form.
      {500, R"(["db down"])", false, Kind::Server, "db down", "Server returned HTTP 500: db down"},
      // Unreadable bodies give no message.
      {500, R"({"error": 5})", false, Kind::Server, "HTTP status 500", "Server returned HTTP 500: no error description"},
      {500, R"({"error": "a", "error": "b"})", false, Kind::Server, "HTTP status 500",
       "Server returned HTTP 500: no error description"},
      {500, R"({"message": "x"})", false, Kind::Server, "HTTP status 500",
       "Server returned HTTP 500: no error description"},
      {500, R"({"error": "x"} trailing)", false, Kind::Server, "HTTP status 500",
       "Server returned HTTP 500: no error description"},
      {500, R"({"error": "cut"})", true, Kind::Server, "HTTP status 500",
       "Server returned HTTP 500: no error description"},
      {500, "{\"error\": \"x\"} \n\t", false, Kind::Server, "x", "Server returned HTTP 500: x"},
      {302, "", false, Kind::Server, "HTTP status 302", "Server returned HTTP 302: no error description"},
  };
  // Whitespace after the object is accepted. Other trailing text, a duplicate key, a non-string
  // error, a different key or a truncated body all make the message unreadable.
  for (const auto& c : cases) {
    LogCapture logs;
    auto r = check_response(answer(c.status, c.body, c.too_long));
    ASSERT_FALSE(r.ok()) << c.status << " " << c.body;
    EXPECT_EQ(r.error().kind(), c.kind) << c.body;
    EXPECT_EQ(r.error().text(), c.text) << c.body;
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.body;
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "korvat_agent::korvat_client");
    EXPECT_EQ(records[0].message, c.log_line);
  }
}

// Every status from 200 to 299 passes through with its status and body unchanged, and nothing is
// logged.
TEST(CheckResponse, PassesTwoHundredsUnchangedAndSilently) {
  LogCapture logs;
  for (int status : {200, 201, 204, 299}) {
    auto r = check_response(answer(status, "body"));
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "body");
  }
  EXPECT_TRUE(logs.records().empty());
  // A 204's empty body then fails a JSON read.
  auto passed = check_response(answer(204, ""));
  ASSERT_TRUE(passed.ok());
  // Passing check_response does not make the body readable: an empty 204 body still fails to parse
  // as a status record.
  EXPECT_FALSE(parse_agent_status_response(*passed).ok());
}

// Both members are optional and may be null, and null reads the same as absent. An empty string is
// kept, and unknown members are ignored. The array form is positional and needs both elements. A
// wrong type, a duplicate key, an empty body, non-JSON or a bare null is an error.
TEST(ParseUploadWarning, ReadsOptionalMembers) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> warning;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"code": null, "warning": "bad lap"})", true, "bad lap", std::nullopt},
      {R"({})", true, std::nullopt, std::nullopt},
      {R"({"warning": "w", "code": "too_short", "other": [1, {"x": 2}]})", true, "w", "too_short"},
      {R"({"warning": ""})", true, "", std::nullopt},
      {R"({"code": "c"})", true, std::nullopt, "c"},
      {R"(["w", "c"])", true, "w", "c"},
      {R"([null, null])", true, std::nullopt, std::nullopt},
      {R"(["w"])", false, std::nullopt, std::nullopt},
      {R"({"warning": 3})", false, std::nullopt, std::nullopt},
      {R"({"warning": "a", "warning": "b"})", false, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
      {"accepted", false, std::nullopt, std::nullopt},
      {"null", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_upload_warning(answer(200, c.body));
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(r->warning, c.warning) << c.body;
    EXPECT_EQ(r->code, c.code) << c.body;
  }
}

// Records also accept the positional array form. Error messages name the missing or duplicate
// field, or the wrong type and the value found. A truncated body fails even when its text is valid
// JSON.
TEST(ParseRecords, RequireTheirMembers) {
  EXPECT_TRUE(parse_agent_status_response(answer(200, R"({"authorized": true})"))->authorized);
  EXPECT_FALSE(parse_agent_status_response(answer(200, R"({"authorized": false, "x": 1})"))->authorized);
  EXPECT_TRUE(parse_agent_status_response(answer(200, R"([true])"))->authorized);
  auto missing = parse_agent_status_response(answer(200, R"({})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing field `authorized`");
  auto wrong = parse_agent_status_response(answer(200, R"({"authorized": "yes"})"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "invalid type: string \"yes\", expected a boolean");
  auto dup = parse_login_response(answer(200, R"({"token": "a", "token": "b"})"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `token`");
  EXPECT_EQ(parse_login_response(answer(200, R"({"token": "t-1"})"))->token, "t-1");
  EXPECT_FALSE(parse_login_response(answer(200, R"({"token": "t"})", true)).ok());
}

// The nesting limit is 128: 128 nested arrays parse and 129 do not. An unclosed run of 100000
// brackets is also refused. Duplicate detection is per object, so the same key in sibling or
// nested objects is allowed.
TEST(ParseStrictJson, RefusesDeepNesting) {
  EXPECT_TRUE(parse_strict_json(std::string(128, '[') + std::string(128, ']')).ok());
  EXPECT_FALSE(parse_strict_json(std::string(129, '[') + std::string(129, ']')).ok());
  EXPECT_FALSE(parse_strict_json(std::string(100000, '[')).ok());
  // Keys repeated in different objects are fine.
  EXPECT_TRUE(parse_strict_json(R"({"a": {"a": 1}, "b": {"a": 2}})").ok());
  EXPECT_FALSE(parse_strict_json(R"({"a": {"b": 1, "b": 2}})").ok());
}

TEST(WriteJson, TokenBodyLayoutAndEscapes) {
  EXPECT_EQ(write_json_text_object({{"token", "abc"}}), "{\n  \"token\": \"abc\"\n}");
  EXPECT_EQ(write_json_text_object({{"email", "a@b"}, {"password", "p"}}),
            "{\n  \"email\": \"a@b\",\n  \"password\": \"p\"\n}");
  std::string out;
  write_json_string(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 14));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
}

// Output is UTC with a Z suffix. The fraction keeps up to nine digits with trailing zeros removed
// and is left out when zero, so 120,000,000 ns becomes ".12". One nanosecond before the epoch
// shows that negative times round down to the previous second.
TEST(FormatRfc3339, WritesUtcWithTrimmedFraction) {
  using namespace std::chrono;
  const auto base = sys_days{year{2025} / January / 31} + hours{13} + minutes{25} + seconds{2};
  EXPECT_EQ(*format_rfc3339(base), "2025-01-31T13:25:02Z");
  EXPECT_EQ(*format_rfc3339(base + milliseconds{500}), "2025-01-31T13:25:02.5Z");
  EXPECT_EQ(*format_rfc3339(base + nanoseconds{120'000'000}), "2025-01-31T13:25:02.12Z");
  EXPECT_EQ(*format_rfc3339(base + nanoseconds{1}), "2025-01-31T13:25:02.000000001Z");
  EXPECT_EQ(*format_rfc3339(recorder::UtcTime{} - nanoseconds{1}), "1969-12-31T23:59:59.999999999Z");
}

// https is kept for any host, but http only for loopback: 127.x.x.x, localhost in any case, and
// ::1 in short or full form. Surrounding whitespace, non-breaking space included, is trimmed.
// Lookalike hosts, userinfo tricks, leading zeros, other schemes and blank input fall back, each
// with one Error record naming the refused URL.
TEST(BaseUrlPolicy, HttpOnlyForLoopbackHosts) {
  const std::string fallback = "https://api.korvat.example";
  struct Case {
    const char* url;
    bool kept;
    const char* used = nullptr;  // when kept: the URL used, if not `url` itself
  };
  const Case cases[] = {
      {"https://telemetry.example.com", true},
      {"HTTPS://telemetry.example.com/base/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.255.3.4", true},
      {"http://localhost:3000/", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://user:pw@127.0.0.1:9/", true},
      {"  https://host/ ", true, "https://host/"},
      {"\thttp://127.0.0.1:9\n", true, "http://127.0.0.1:9"},
      {"\u00A0https://host", true, "https://host"},
      {"http://telemetry.example.com", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://[::2]", false},
      {"http://0127.0.0.1", false},
      {"ftp://files.example.com", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const std::string got = resolve_base_url_policy(c.url, fallback);
    if (c.kept) {
      EXPECT_EQ(got, c.used ? c.used : c.url);
      EXPECT_TRUE(logs.records().empty()) << c.url;
    } else {
      EXPECT_EQ(got, fallback) << c.url;
      auto records = logs.records();
      ASSERT_EQ(records.size(), 1u) << c.url;
      EXPECT_EQ(records[0].level, log::Level::Error);
      EXPECT_NE(records[0].message.find(fmt::format("Refusing server URL {}:", c.url)), std::string::npos);
    }
  }
}

// The lower-case variable wins over the upper-case one, and the variable is picked by the URL's
// scheme, so HTTP_PROXY is ignored for https. ALL_PROXY is the fallback, and an empty http_proxy
// counts as unset, giving way to all_proxy. NO_PROXY is returned verbatim, lower case first.
TEST(ProxyFromEnvironment, PicksTheVariableOfTheScheme) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* proxy;
    const char* no_proxy;
  };
  const Case cases[] = {
      {{}, "https://a.example", "", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://a.example", "http://p:1", ""},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}}, "https://a", "http://lower:1", ""},
      {{{"HTTP_PROXY", "http://p:2"}}, "http://a.example", "http://p:2", ""},
      {{{"HTTP_PROXY", "http://p:2"}}, "https://a.example", "", ""},
      {{{"ALL_PROXY", "socks5://p:3"}}, "https://a.example", "socks5://p:3", ""},
      {{{"all_proxy", "http://all:3"}, {"http_proxy", ""}}, "http://a", "http://all:3", ""},
      {{{"NO_PROXY", "localhost,.corp"}}, "http://a", "", "localhost,.corp"},
      {{{"no_proxy", "x"}, {"NO_PROXY", "y"}}, "http://a", "", "x"},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, returning null for an unset name, so the real
    // environment is not read.
    auto lookup = [&](const char* name) -> const char* {
      for (const auto& [k, v] : c.env)
        if (std::string_view(k) == name) return v;
      return nullptr;
    };
    const ProxySettings s = proxy_from_environment(c.url, lookup);
    EXPECT_EQ(s.proxy, c.proxy) << c.url;
    EXPECT_EQ(s.no_proxy, c.no_proxy) << c.url;
  }
}

}  // namespace
}  // namespace korvat::korvat_client
