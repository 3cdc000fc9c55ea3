/*
 * Implements the same loopback sockets over Winsock. listen_tcp_loopback and SocketWaker::create
 * start Winsock through ensure_winsock before making sockets. accept, receive and send map Winsock
 * errors into the shared SocketIo kinds, and wait_sockets runs WSAPoll. The waker is a UDP socket
 * connected to its own address, so wake sends it a datagram and drain reads the datagrams back.
 * Sockets are created without handle inheritance and closed with closesocket by their owners'
 * destructors.
 */
#include "platform/loopback_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/winsock_win.h"

namespace korvat::platform {

namespace {

void close_socket(std::intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace

TcpListener::~TcpListener() {
  if (handle_ != INVALID) close_socket(handle_);
}

std::intptr_t TcpListener::release() { return std::exchange(handle_, INVALID); }

namespace {

bool make_nonblocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// 0 from recv is the peer's close, WSAEWOULDBLOCK and WSAEINTR mean try again after the next wait,
// and reset, abort or shut-down errors count as Closed rather than Failed.
SocketIo io_result(int n) {
  if (n > 0) return {SocketIo::Kind::Done, static_cast<std::size_t>(n)};
  if (n == 0) return {SocketIo::Kind::Closed, 0};
  const int e = ::WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINTR) return {SocketIo::Kind::WouldBlock, 0};
  if (e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN) return {SocketIo::Kind::Closed, 0};
  return {SocketIo::Kind::Failed, 0};
}

}  // namespace

bool TcpListener::set_nonblocking() { return make_nonblocking(static_cast<SOCKET>(handle_)); }

Result<std::optional<TcpStream>> TcpListener::accept() {
  SOCKET s = ::accept(static_cast<SOCKET>(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int e = ::WSAGetLastError();
    // A would-block, a connection reset before it was taken, or an interrupted call gives no
    // stream and no error, so the caller just waits again.
    if (e == WSAEWOULDBLOCK || e == WSAECONNRESET || e == WSAEINTR) return std::optional<TcpStream>();
    return make_error(os_error_text(e));
  }
  // The accepted socket takes the listener's properties (not inherited, non-blocking); set again
  // so nothing depends on that.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  make_nonblocking(s);
  TcpStream stream;
  stream.handle_ = static_cast<std::intptr_t>(s);
  return std::optional<TcpStream>(std::move(stream));
}

TcpStream::~TcpStream() {
  if (handle_ != INVALID) close_socket(handle_);
}

SocketIo TcpStream::receive(char* buffer, std::size_t size) {
  // Winsock counts in int, so a request is capped at 1 << 30 bytes (1'073'741'824) and a larger
  // buffer moves at most that many bytes per call.
  return io_result(::recv(static_cast<SOCKET>(handle_), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0));
}

SocketIo TcpStream::send(const char* data, std::size_t size) {
  // An empty send returns Done at once, since send would return 0 and io_result would read that as
  // Closed.
  if (size == 0) return {SocketIo::Kind::Done, 0};
  return io_result(::send(static_cast<SOCKET>(handle_), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0));
}

void TcpStream::shutdown_send() { ::shutdown(static_cast<SOCKET>(handle_), SD_SEND); }

Status wait_sockets(std::span<SocketWait> sockets, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<WSAPOLLFD> fds(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(sockets[i].handle);
    fds[i].events = static_cast<short>((sockets[i].want_read ? POLLRDNORM : 0) | (sockets[i].want_write ? POLLWRNORM : 0));
  }
  // No timeout becomes -1, which WSAPoll takes as no limit. A negative timeout is raised to 0,
  // which polls once without waiting; 250 ms passes 250.
  const INT wait_ms = timeout ? static_cast<INT>(std::max<std::chrono::milliseconds::rep>(timeout->count(), 0)) : -1;
  const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait_ms);
  if (rc == SOCKET_ERROR) return make_error(os_error_text(::WSAGetLastError()));
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // When rc is 0 nothing is ready, so every flag is cleared instead of read from revents.
    const short r = rc > 0 ? fds[i].revents : 0;
    sockets[i].readable = (r & (POLLRDNORM | POLLHUP)) != 0;
    sockets[i].writable = (r & POLLWRNORM) != 0;
    sockets[i].broken = (r & (POLLERR | POLLNVAL)) != 0;
  }
  return {};
}

// A UDP socket on the loopback address that sends to itself: the only kind of handle WSAPoll
// can wait on besides the TCP sockets.
Result<SocketWaker> SocketWaker::create() {
  int startup = 0;
  if (!ensure_winsock(&startup)) return make_error(os_error_text(startup));
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return make_error(os_error_text(::WSAGetLastError()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // Binding to port 0 lets the system pick a port, and getsockname reads it back. Connecting to
  // that same address makes send deliver to this socket and recv take only its own datagrams.
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !make_nonblocking(s)) {
    const int e = ::WSAGetLastError();
    ::closesocket(s);
    return make_error(os_error_text(e));
  }
  SocketWaker waker;
  waker.read_ = static_cast<std::intptr_t>(s);
  return waker;
}

SocketWaker::~SocketWaker() {
  if (read_ != INVALID) close_socket(read_);
  read_ = write_ = INVALID;
}

// Each wake queues a one-byte datagram that keeps the socket readable for WSAPoll until drain
// takes it.
void SocketWaker::wake() {
  const char byte = 1;
  ::send(static_cast<SOCKET>(read_), &byte, 1, 0);
}

void SocketWaker::drain() {
  char buffer[64];
  // The loop ends when recv returns 0 or less; on the non-blocking socket, that happens with
  // WSAEWOULDBLOCK once the queue is empty.
  while (::recv(static_cast<SOCKET>(read_), buffer, sizeof buffer, 0) > 0) {
  }
}

Result<TcpListener> listen_tcp_loopback(std::uint16_t port, int backlog) {
  int startup = 0;
  // Winsock must be started before getaddrinfo or any socket call; on failure, startup holds the
  // code to report.
  if (!ensure_winsock(&startup)) return make_error(os_error_text(startup));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // On Windows, getaddrinfo's result is a Winsock error code, so it goes through os_error_text
  // rather than gai_strerror.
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
