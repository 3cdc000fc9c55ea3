/*
 * Puts POSIX sockets behind TestSocket, where the integer is the file descriptor. bind_loopback
 * and connect_loopback create close-on-exec IPv4 sockets and return a closed TestSocket on any
 * failure, and the failed socket is closed with its temporary. Waiting uses poll. local_port and
 * socket_endpoint read addresses back. Sends pass MSG_NOSIGNAL, so a vanished peer gives an error
 * instead of SIGPIPE.
 */
#include "support/test_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace korvat::testing {
namespace {

int fd_of(std::intptr_t socket) { return static_cast<int>(socket); }

// Port 0 lets the system pick a free port at bind.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool wait_for(std::intptr_t socket, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd_of(socket), events, 0};
  // poll returns 0 on timeout and -1 on error, and both give false.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

TestSocket::TestSocket(TestSocket&& other) noexcept
    : native_(std::exchange(other.native_, INVALID_TEST_SOCKET)) {}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  // Without the self-check, a self-move would close the socket and then keep its number.
  if (this != &other) {
    if (is_open()) close_socket(native_);
    // Leaving other closed means exactly one owner closes the descriptor.
    native_ = std::exchange(other.native_, INVALID_TEST_SOCKET);
  }
  return *this;
}

TestSocket::~TestSocket() {
  if (is_open()) close_socket(native_);
}

TestSocket TestSocket::bind_loopback(SocketKind kind) {
  // SOCK_CLOEXEC keeps the socket out of children started by Subprocess.
  TestSocket s(::socket(AF_INET, (kind == SocketKind::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return s;
  const sockaddr_in address = loopback(0);
  // Returning {} drops s, whose destructor closes the descriptor.
  if (::bind(fd_of(s.native_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return s;
}

TestSocket TestSocket::connect_loopback(std::uint16_t port) {
  TestSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return s;
  const sockaddr_in address = loopback(port);
  if (::connect(fd_of(s.native_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return s;
}

std::uint16_t TestSocket::local_port() const {
  std::string ip;
  int port = 0;
  // For example, a closed socket fails getsockname and reports port 0.
  return socket_endpoint(native_, false, ip, port) ? static_cast<std::uint16_t>(port) : 0;
}

bool wait_readable(std::intptr_t socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLIN, timeout);
}

bool wait_writable(std::intptr_t socket, std::chrono::milliseconds timeout) {
  return wait_for(socket, POLLOUT, timeout);
}

std::ptrdiff_t receive_some(std::intptr_t socket, char* buffer, std::size_t size) {
  return ::recv(fd_of(socket), buffer, size, 0);
}

std::ptrdiff_t send_some(std::intptr_t socket, const char* data, std::size_t size) {
  return ::send(fd_of(socket), data, size, MSG_NOSIGNAL);
}

void shutdown_send(std::intptr_t socket) { ::shutdown(fd_of(socket), SHUT_WR); }

void close_socket(std::intptr_t socket) { ::close(fd_of(socket)); }

bool socket_endpoint(std::intptr_t socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* a = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(fd_of(socket), a, &length) : ::getsockname(fd_of(socket), a, &length);
  // Non-IPv4 families, such as IPv6, give false.
  if (rc != 0 || address.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  // ntohs turns the port back into host order.
  port = ntohs(in->sin_port);
  return true;
}

}  // namespace korvat::testing
