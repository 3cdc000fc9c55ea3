#include "support/raw_http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace korvat::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buffer`; false at the end of the stream or after 10 s without data.
bool read_more(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) <= 0) return false;
  char chunk[8192];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Parses one status line and header block at the front of `data`; the rest stays in `data`.
bool take_head(std::string& data, int& status, std::vector<std::pair<std::string, std::string>>& headers) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = data.substr(0, end);
  data.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
  headers.clear();
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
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

RawHttpResponse raw_http_exchange(std::uint16_t port, std::string_view request,
                                  std::optional<std::string_view> body_after_continue) {
  RawHttpResponse response;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return response;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !send_all(fd, request)) {
    ::close(fd);
    return response;
  }
  std::string data;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  while (true) {
    while (!take_head(data, status, headers))
      if (!read_more(fd, data)) {
        ::close(fd);
        return response;
      }
    if (status >= 200) break;
    response.interim.push_back(status);
    if (status == 100 && body_after_continue) {
      send_all(fd, *body_after_continue);
      body_after_continue.reset();
    }
  }
  while (read_more(fd, data)) {
  }
  ::close(fd);
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(data);
  return response;
}

RawHttpResponse raw_http(std::uint16_t port, std::string_view method, std::string_view target,
                         std::optional<std::string_view> body) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n",
                                    method, target, port);
  if (body)
    request += fmt::format(
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body->size());
  request += "\r\n";
  if (body) request += *body;
  return raw_http_exchange(port, request);
}

}  // namespace korvat::testing
