#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os_error.h"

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
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return os_error(errno);
  return {};
}

ReceiveResult UdpSocket::receive(std::span<std::uint8_t> buffer) {
  ReceiveResult result;
  for (;;) {
    // MSG_TRUNC makes the call report the datagram's real length, so a cut one is noticed.
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(static_cast<int>(handle_), buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n >= 0) {
      result.size = static_cast<std::size_t>(n);
      result.source_port = ntohs(from.sin_port);
      result.status = result.size > buffer.size() ? ReceiveStatus::Truncated : ReceiveStatus::Received;
      return result;
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      result.status = ReceiveStatus::TimedOut;
      return result;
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
