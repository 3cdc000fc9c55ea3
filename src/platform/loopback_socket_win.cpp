#include "platform/loopback_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/winsock_win.h"

namespace korvat::platform {

namespace {

void close_socket(std::intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace

TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID) close_socket(handle_);
    handle_ = std::exchange(other.handle_, INVALID);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (handle_ != INVALID) close_socket(handle_);
}

std::intptr_t TcpListener::release() { return std::exchange(handle_, INVALID); }

Result<TcpListener> listen_tcp_loopback(std::uint16_t port, int backlog) {
  int startup = 0;
  if (!ensure_winsock(&startup)) return make_error(os_error_text(startup));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); rc != 0)
    return make_error(fmt::format("failed to resolve 127.0.0.1:{}: {}", port, os_error_text(rc)));

  std::string last_error = "no address to bind";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last_error = os_error_text(::WSAGetLastError());
      continue;
    }
    // Windows lets another socket bind the same port unless this one asks for exclusive use.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, backlog) != 0) {
      last_error = os_error_text(::WSAGetLastError());
      ::closesocket(s);
      continue;
    }
    sockaddr_in bound{};
    int length = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      last_error = os_error_text(::WSAGetLastError());
      ::closesocket(s);
      continue;
    }
    ::freeaddrinfo(found);
    TcpListener listener;
    listener.handle_ = static_cast<std::intptr_t>(s);
    listener.port_ = ntohs(bound.sin_port);
    return listener;
  }
  ::freeaddrinfo(found);
  return make_error(std::move(last_error));
}

}  // namespace korvat::platform
