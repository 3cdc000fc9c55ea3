#pragma once
// One HTTP/1.1 request per call over libcurl: headers in the given order, every status handed
// back, TLS verified, proxies from the environment, no redirects followed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/shutdown_token.h"

namespace korvat::korvat_client {

// The failure of a request ended by its stop token.
inline constexpr std::string_view REQUEST_STOPPED_TEXT = "Request aborted by shutdown signal";

// The most that is kept of an answer body read into memory.
inline constexpr std::size_t MAX_RESPONSE_BODY = 10'485'760;

enum class HttpMethod { Get, Post };

struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 0;
  std::chrono::seconds time{0};
};

struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  // The whole request, connecting and reading the answer included; none when absent.
  std::optional<std::chrono::milliseconds> total;
  // Abort when fewer bytes than this move per second for that long.
  std::optional<LowSpeedLimit> low_speed;
};

// Agent status, authorization and sign-in: 30 s in all.
inline const HttpTimeouts API_CALL_TIMEOUTS{std::chrono::milliseconds(10'000),
                                            std::chrono::milliseconds(30'000), std::nullopt};
// Uploads have no total limit, which a throttled body could hit; a stalled one ends after 60 s.
inline const HttpTimeouts UPLOAD_TIMEOUTS{std::chrono::milliseconds(10'000), std::nullopt,
                                          LowSpeedLimit{1024, std::chrono::seconds(60)}};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Fills the buffer with the next body bytes: the count (0 at the end) or an error that ends the
// request; the error's text becomes the request's failure text.
using BodyReader = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;
// Takes the answer body piece by piece instead of keeping it; an error ends the transfer.
using BodySink = std::function<Status(std::span<const std::uint8_t> bytes)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Post;
  std::string url;
  // Sent in this order; an empty or blank value is sent empty. Without a Content-Type of its own, a POST
  // carries none.
  HttpHeaders headers;
  // The body: these bytes, or the reader when it is set.
  std::string body;
  BodyReader body_reader;
  // The reader's length; absent means unknown (the body is sent chunked).
  std::optional<std::uint64_t> body_length;
  // With a sink the answer body goes there and no limit applies.
  BodySink body_sink;
  // Asked while the request runs (often while bytes move, about once a second while it waits);
  // a text ends the request at once, with that text as its failure.
  std::function<std::optional<std::string>()> cancel;
  // Its cancellation ends the request at once, the wait for the answer too (nothing is sent
  // when it is cancelled already); the failure is then REQUEST_STOPPED_TEXT.
  std::optional<ShutdownToken> stop;
  std::size_t max_response_body = MAX_RESPONSE_BODY;
  HttpTimeouts timeouts;
  // A CA bundle trusted instead of the system's (a test's own CA); verification stays on.
  std::string ca_file;

  void add_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer, in the order received
  std::string body;
  // The body was longer than the request's limit; `body` holds its first part.
  bool body_too_long = false;

  // First header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request on a connection of its own. An answer of any status is a value; the error
// is a transport failure (connection, TLS, sending, the body reader, reading the answer's head)
// with its description.
Result<HttpResponse> send_request(const HttpRequest& request);

// The proxy the environment names for this URL: http_proxy / HTTP_PROXY for http,
// https_proxy / HTTPS_PROXY for https, then all_proxy / ALL_PROXY (lower case first; empty
// values skipped); `no_proxy` is no_proxy / NO_PROXY, for the transport to match the host with.
struct ProxySettings {
  std::string proxy;     // empty: none
  std::string no_proxy;  // empty: none
};
using EnvLookup = std::function<const char*(const char* name)>;
ProxySettings proxy_from_environment(std::string_view url, const EnvLookup& getenv);

// Header names are tokens; values hold no control character but horizontal tab.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace korvat::korvat_client
