#include "platform/loopback_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace korvat::platform {

TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, INVALID);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

std::intptr_t TcpListener::release() { return std::exchange(handle_, INVALID); }

Result<TcpListener> listen_tcp_loopback(std::uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); rc != 0)
    return make_error(fmt::format("failed to resolve 127.0.0.1:{}: {}", port, ::gai_strerror(rc)));

  std::string last_error = "no address to bind";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      last_error = os_error_text(errno);
      ::close(fd);
      continue;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      last_error = os_error_text(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    TcpListener listener;
    listener.handle_ = fd;
    listener.port_ = ntohs(bound.sin_port);
    return listener;
  }
  ::freeaddrinfo(found);
  return make_error(std::move(last_error));
}

}  // namespace korvat::platform
