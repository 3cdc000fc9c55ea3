/*
 * Puts Winsock behind TestSocket, where the integer is the SOCKET handle. new_socket starts
 * Winsock before making a non-inheritable socket, and bind_loopback also claims exclusive use of
 * its port. Waiting uses select. recv and send take int lengths, so sizes are clamped to INT_MAX
 * and send_all loops over the partial counts. Any failed step yields a closed TestSocket, and the
 * socket made so far closes with its temporary.
 */
#include "support/test_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/winsock_win.h"

namespace korvat::testing {
namespace {

SOCKET handle_of(std::intptr_t socket) { return static_cast<SOCKET>(socket); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

TestSocket new_socket(int type, int protocol) {
  // If Winsock cannot be started, no socket is attempted and a closed TestSocket comes back.
  if (!platform::ensure_winsock()) return {};
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the handle.
  const SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? TestSocket() : TestSocket(static_cast<std::intptr_t>(s));
}

bool wait_for(std::intptr_t socket, bool write, std::chrono::milliseconds timeout) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(handle_of(socket), &set);
  // Splits milliseconds into seconds and microseconds, e.g. 2500 ms gives 2 s and 500,000 µs.
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
  // Winsock ignores the first argument; only the read set or the write set is passed, chosen by
  // `write`.
  return ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv) > 0;
}

// For example, a 3 GB size becomes INT_MAX, and send_all sends the rest in later calls.
int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

TestSocket::TestSocket(TestSocket&& other) noexcept
    : native_(std::exchange(other.native_, INVALID_TEST_SOCKET)) {}

// The self-check stops a self-move from closing the handle it keeps; exchange leaves other closed.
TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
  if (this != &other) {
    if (is_open()) close_socket(native_);
    native_ = std::exchange(other.native_, INVALID_TEST_SOCKET);
  }
  return *this;
}

TestSocket::~TestSocket() {
  if (is_open()) close_socket(native_);
}

TestSocket TestSocket::bind_loopback(SocketKind kind) {
  TestSocket s = kind == SocketKind::Tcp ? new_socket(SOCK_STREAM, IPPROTO_TCP) : new_socket(SOCK_DGRAM, IPPROTO_UDP);
  if (!s.is_open()) return s;
  // Without it another socket could bind the same port with SO_REUSEADDR.
  BOOL exclusive = TRUE;
  ::setsockopt(handle_of(s.native_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  const sockaddr_in address = loopback(0);
  // Returning {} drops s, whose destructor closes the handle.
  if (::bind(handle_of(s.native_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return s;
}

TestSocket TestSocket::connect_loopback(std::uint16_t port) {
  TestSocket s = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (!s.is_open()) return s;
  const sockaddr_in address = loopback(port);
  if (::connect(handle_of(s.native_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return s;
}

std::uint16_t TestSocket::local_port() const {
  std::string ip;
  int port = 0;
  return socket_endpoint(native_, false, ip, port) ? static_cast<std::uint16_t>(port) : 0;
}

bool wait_readable(std::intptr_t socket, std::chrono::milliseconds timeout) { return wait_for(socket, false, timeout); }

bool wait_writable(std::intptr_t socket, std::chrono::milliseconds timeout) { return wait_for(socket, true, timeout); }

std::ptrdiff_t receive_some(std::intptr_t socket, char* buffer, std::size_t size) {
  // recv returns an int, and SOCKET_ERROR comes back as a negative count.
  return ::recv(handle_of(socket), buffer, clamp(size), 0);
}

std::ptrdiff_t send_some(std::intptr_t socket, const char* data, std::size_t size) {
  // Windows has no SIGPIPE, so no flag is needed to suppress one.
  return ::send(handle_of(socket), data, clamp(size), 0);
}

void shutdown_send(std::intptr_t socket) { ::shutdown(handle_of(socket), SD_SEND); }

void close_socket(std::intptr_t socket) { ::closesocket(handle_of(socket)); }

bool socket_endpoint(std::intptr_t socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  // Winsock takes the address length as an int.
  int length = sizeof address;
  auto* a = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(handle_of(socket), a, &length) : ::getsockname(handle_of(socket), a, &length);
  // Non-IPv4 families give false.
  if (rc != 0 || address.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
  return true;
}

}  // namespace korvat::testing
