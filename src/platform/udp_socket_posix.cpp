#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/poll_posix.h"

namespace korvat::platform {
namespace {

Error os_error(int code) { return make_error(platform::os_error_text(code)); }

sockaddr_in to_sockaddr(Ipv4Address address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, address.octets.data(), 4);
  return sa;
}

}  // namespace

void UdpSocket::close() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
  handle_ = INVALID;
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (!is_open() || ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}

Status UdpSocket::set_receive_timeout(std::uint32_t milliseconds) {
  if (!is_open()) return os_error(EBADF);
  // Not SO_RCVTIMEO: recvfrom fails with EINTR when a signal or a stop and continue comes, and
  // each retry would wait the whole time again.
  receive_timeout_ms_ = milliseconds;
  return {};
}

Result<std::size_t> UdpSocket::set_receive_buffer(std::size_t bytes) {
  const int fd = static_cast<int>(handle_);
  const int asked = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
  // The privileged form is not held to net.core.rmem_max; a user's agent falls back to the
  // capped one.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0)
    return os_error(errno);
  int granted = 0;
  socklen_t length = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return os_error(errno);
  // The kernel doubles what it grants and charges its own bookkeeping of every datagram to it;
  // half is about what the datagrams' bytes get (a little more for datagrams over 1 kB).
  return static_cast<std::size_t>(granted) / 2;
}

std::string receive_buffer_limit_hint(std::size_t bytes) {
  return fmt::format("it is capped by net.core.rmem_max (as root: sysctl -w net.core.rmem_max={})", bytes);
}

ReceiveResult UdpSocket::receive(std::span<std::uint8_t> buffer) {
  ReceiveResult result;
  const int fd = static_cast<int>(handle_);
  std::optional<PollClock::time_point> deadline;
  if (receive_timeout_ms_ > 0) deadline = PollClock::now() + std::chrono::milliseconds(receive_timeout_ms_);
  for (;;) {
    // MSG_TRUNC makes the call report the datagram's real length, so a cut one is noticed.
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n >= 0) {
      result.size = static_cast<std::size_t>(n);
      result.source_port = ntohs(from.sin_port);
      result.status = result.size > buffer.size() ? ReceiveStatus::Truncated : ReceiveStatus::Received;
      return result;
    }
    int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      pollfd readable{fd, POLLIN, 0};
      const int ready = poll_until(&readable, 1, deadline);
      if (ready > 0) continue;
      if (ready == 0) {
        result.status = ReceiveStatus::TimedOut;
        return result;
      }
      code = errno;
    }
    result.status = ReceiveStatus::Failed;
    result.error = platform::os_error_text(code);
    return result;
  }
}

Status UdpSocket::send_to(Ipv4Address address, std::uint16_t port,
                          std::span<const std::uint8_t> bytes) {
  const sockaddr_in sa = to_sockaddr(address, port);
  const ssize_t n = ::sendto(static_cast<int>(handle_), bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return os_error(errno);
  return {};
}

Result<UdpSocket> bind_udp_socket(Ipv4Address address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  UdpSocket socket(fd);
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return os_error(errno);
  return socket;
}

}  // namespace korvat::platform
