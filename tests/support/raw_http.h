#pragma once
// An HTTP/1.1 exchange over a plain socket, so tests send request targets exactly as written
// (no client library re-encodes them) and see the answer as the server sent it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvat::testing {

struct RawHttpResponse {
  int status = 0;  // 0: no answer
  std::string version;  // of the final status line, "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<int> interim;  // statuses of 1xx answers before the final one

  std::optional<std::string> header(std::string_view name) const;
};

// Sends the bytes on a new connection to 127.0.0.1:port and reads until the server closes it.
// `body_after_continue` is sent only once an interim 100 answer has arrived.
RawHttpResponse raw_http_exchange(std::uint16_t port, std::string_view request,
                                  std::optional<std::string_view> body_after_continue = std::nullopt);

// Reads one answer from a connection the caller has already sent its request on, until the
// server closes it.
RawHttpResponse receive_http_answer(std::intptr_t socket,
                                    std::optional<std::string_view> body_after_continue = std::nullopt);

// "{method} {target} HTTP/1.1" with Host, Connection: close and, for a body, its length and
// the form content type.
RawHttpResponse raw_http(std::uint16_t port, std::string_view method, std::string_view target,
                         std::optional<std::string_view> body = std::nullopt);

}  // namespace korvat::testing
