/*
 * Speaks HTTP/1.1 over a bare loopback socket. raw_http builds a request with Connection: close,
 * raw_http_exchange sends it, and receive_http_answer parses heads, recording any 1xx statuses,
 * until a final status arrives. It then reads until the server closes. The body is every byte
 * after the final head, with no Content-Length or chunked decoding, which is why the request asks
 * the server to close.
 */
#include "support/raw_http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "support/event_timeout.h"
#include "support/test_socket.h"

namespace korvat::testing {
namespace {

// Compares ASCII letters without regard to case, for header names.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads more bytes into `buffer`; false at the end of the stream or when none come in time (an
// answer may wait for a slow service call first).
bool read_more(std::intptr_t socket, std::string& buffer) {
  if (!wait_readable(socket, EVENT_TIMEOUT)) return false;
  char chunk[8192];
  // Zero means the peer closed and a negative value means an error; both end the reading.
  const std::ptrdiff_t n = receive_some(socket, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Parses one status line and header block at the front of `data`; the rest stays in `data`.
bool take_head(std::string& data, int& status, std::vector<std::pair<std::string, std::string>>& headers,
               std::string& status_line) {
  // Returns false until the blank line ending the head has arrived, leaving data untouched so more
  // bytes can be appended and parsing retried.
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = data.substr(0, end);
  data.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  status_line = head.substr(0, line_end);
  // The status is the number after the first space: "HTTP/1.1 204 No Content" gives 204.
  status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
  headers.clear();
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped; leading spaces of a value are dropped, trailing ones are
    // kept.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

}  // namespace

std::optional<std::string> RawHttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

RawHttpResponse receive_http_answer(std::intptr_t socket, std::optional<std::string_view> body_after_continue) {
  RawHttpResponse response;
  std::string data;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  while (true) {
    std::string status_line;
    while (!take_head(data, status, headers, status_line))
      if (!read_more(socket, data)) return response;
    // After a 1xx head another head follows on the same connection, so the loop parses again from
    // the bytes left in data.
    if (status >= 200) {
      response.version = status_line.substr(0, status_line.find(' '));
      break;
    }
    response.interim.push_back(status);
    // The held body goes out once, on the first 100; a later 100 sends nothing.
    if (status == 100 && body_after_continue) {
      send_all(socket, *body_after_continue);
      body_after_continue.reset();
    }
  }
  // Reads until the stream ends; everything after the final head becomes the body.
  while (read_more(socket, data)) {
  }
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(data);
  return response;
}

RawHttpResponse raw_http_exchange(std::uint16_t port, std::string_view request,
                                  std::optional<std::string_view> body_after_continue) {
  const TestSocket connection = TestSocket::connect_loopback(port);
  // A failed connect or send yields the default response, with status 0.
  if (!connection.is_open() || !send_all(connection.native(), request)) return {};
  return receive_http_answer(connection.native(), body_after_continue);
}

RawHttpResponse raw_http(std::uint16_t port, std::string_view method, std::string_view target,
                         std::optional<std::string_view> body) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n",
                                    method, target, port);
  // Content-Length is the body's size in bytes, and the body follows the blank line.
  if (body)
    request += fmt::format(
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body->size());
  request += "\r\n";
  if (body) request += *body;
  return raw_http_exchange(port, request);
}

}  // namespace korvat::testing
