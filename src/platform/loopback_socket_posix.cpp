/*
 * Implements the loopback listener, accepted streams, socket waiting and the waker over POSIX
 * sockets, poll and a pipe. accept hands out non-blocking streams, whose receive and send map each
 * call's outcome into a SocketIo kind. wait_sockets polls a set of handles, which can include the
 * waker's read end: wake makes it readable by writing a byte, and drain empties it before the next
 * wait. Every descriptor is close-on-exec from creation.
 */
#include "platform/loopback_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/poll_posix.h"

namespace korvat::platform {

TcpListener::~TcpListener() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

std::intptr_t TcpListener::release() { return std::exchange(handle_, INVALID); }

bool TcpListener::set_nonblocking() {
  const int fd = static_cast<int>(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Result<std::optional<TcpStream>> TcpListener::accept() {
  while (true) {
    const int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      TcpStream stream;
      stream.handle_ = fd;
      return std::optional<TcpStream>(std::move(stream));
    }
    if (errno == EINTR) continue;
    // A connection that was reset before it was taken is no failure of the listener.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
      return std::optional<TcpStream>();
    return make_error(os_error_text(errno));
  }
}

TcpStream::~TcpStream() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

namespace {

// A positive result is the number of bytes moved, and 0 is the peer's orderly close. For -1, errno
// separates a retry after the next wait (EINTR included) from a reset or broken connection, which
// counts as Closed; anything else is Failed.
SocketIo io_result(ssize_t n) {
  if (n > 0) return {SocketIo::Kind::Done, static_cast<std::size_t>(n)};
  if (n == 0) return {SocketIo::Kind::Closed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {SocketIo::Kind::WouldBlock, 0};
  if (errno == EPIPE || errno == ECONNRESET) return {SocketIo::Kind::Closed, 0};
  return {SocketIo::Kind::Failed, 0};
}

}  // namespace

SocketIo TcpStream::receive(char* buffer, std::size_t size) {
  return io_result(::recv(static_cast<int>(handle_), buffer, size, 0));
}

SocketIo TcpStream::send(const char* data, std::size_t size) {
  // An empty send is Done without a system call, because send would return 0 and io_result would
  // read that as Closed.
  if (size == 0) return {SocketIo::Kind::Done, 0};
  // MSG_NOSIGNAL makes a write to a closed peer return EPIPE, mapped to Closed, instead of raising
  // SIGPIPE.
  return io_result(::send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL));
}

void TcpStream::shutdown_send() { ::shutdown(static_cast<int>(handle_), SHUT_WR); }

Status wait_sockets(std::span<SocketWait> sockets, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> fds(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = static_cast<int>(sockets[i].handle);
    fds[i].events = static_cast<short>((sockets[i].want_read ? POLLIN : 0) | (sockets[i].want_write ? POLLOUT : 0));
  }
  const int rc = poll_until(fds.data(), fds.size(), deadline_after(timeout));
  if (rc < 0) return make_error(os_error_text(errno));
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // When rc is 0 the wait timed out, so every flag is cleared rather than read from revents.
    const short r = rc > 0 ? fds[i].revents : 0;
    sockets[i].readable = (r & (POLLIN | POLLHUP)) != 0;
    sockets[i].writable = (r & POLLOUT) != 0;
    sockets[i].broken = (r & (POLLERR | POLLNVAL)) != 0;
  }
  return {};
}

Result<SocketWaker> SocketWaker::create() {
  int ends[2];
  // O_NONBLOCK on both ends means wake never blocks on a full pipe and drain stops once the pipe
  // is empty.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return make_error(os_error_text(errno));
  SocketWaker waker;
  waker.read_ = ends[0];
  waker.write_ = ends[1];
  return waker;
}

SocketWaker::~SocketWaker() {
  if (read_ != INVALID) ::close(static_cast<int>(read_));
  if (write_ != INVALID) ::close(static_cast<int>(write_));
  read_ = write_ = INVALID;
}

void SocketWaker::wake() {
  const char byte = 1;
  // A full pipe already wakes the waiter.
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(write_), &byte, 1);
}

void SocketWaker::drain() {
  char buffer[64];
  while (::read(static_cast<int>(read_), buffer, sizeof buffer) > 0) {
  }
}

Result<TcpListener> listen_tcp_loopback(std::uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST and AI_NUMERICSERV keep getaddrinfo from any name lookup, since host and port
  // are already numbers.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); rc != 0)
    return make_error(fmt::format("failed to resolve 127.0.0.1:{}: {}", port, ::gai_strerror(rc)));

  // Overwritten by each failing candidate, so the error returned is the one from the last address
  // tried; this default is returned only when there were no candidates.
  std::string last_error = "no address to bind";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    // Lets a restart bind while the last run's connections wait out their close; Linux still
    // refuses a second listener on the port.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      last_error = os_error_text(errno);
      ::close(fd);
      continue;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Reading the bound address back gives the real port, which differs from the argument only
    // when the argument was 0 and the system chose one.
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
