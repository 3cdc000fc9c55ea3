#include "platform/udp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <climits>

#include <cstring>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/winsock_win.h"

namespace korvat::platform {
namespace {

Error os_error(int code) { return make_error(platform::os_error_text(code)); }

SOCKET native(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// The largest UDP payload over IPv4.
constexpr std::size_t MAX_DATAGRAM = 65'536;

sockaddr_in to_sockaddr(Ipv4Address address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, address.octets.data(), 4);
  return sa;
}

}  // namespace

void UdpSocket::close() {
  if (handle_ != INVALID) ::closesocket(native(handle_));
  handle_ = INVALID;
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (!is_open() || ::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

Status UdpSocket::set_receive_timeout(std::uint32_t milliseconds) {
  const DWORD timeout = milliseconds;
  if (::setsockopt(native(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0)
    return os_error(::WSAGetLastError());
  return {};
}

Result<std::size_t> UdpSocket::set_receive_buffer(std::size_t bytes) {
  const int asked = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  if (::setsockopt(native(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&asked), sizeof asked) != 0)
    return os_error(::WSAGetLastError());
  int granted = 0;
  int length = sizeof granted;
  if (::getsockopt(native(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) != 0)
    return os_error(::WSAGetLastError());
  return static_cast<std::size_t>(granted);
}

// Windows answers with the size it took. Wine answers with the size asked for, while the host's
// net.core.rmem_max may cap the socket beneath it.
std::string receive_buffer_limit_hint(std::size_t bytes) {
  return fmt::format("Windows did not grant the {} bytes asked for", bytes);
}

ReceiveResult UdpSocket::receive(std::span<std::uint8_t> buffer) {
  ReceiveResult result;
  const int room = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  // Winsock drops the rest of a datagram that does not fit without telling its length, so the
  // datagram is first looked at in place. One that does not fit is then taken whole into a
  // buffer large enough for any UDP datagram, which tells its own size (FIONREAD would tell
  // what the whole queue holds).
  const int peeked = ::recv(native(handle_), reinterpret_cast<char*>(buffer.data()), room, MSG_PEEK);
  if (peeked < 0) {
    const int code = ::WSAGetLastError();
    if (code == WSAEMSGSIZE) {
      thread_local std::vector<char> whole;
      whole.resize(MAX_DATAGRAM);
      sockaddr_in from{};
      int from_length = sizeof from;
      const int n = ::recvfrom(native(handle_), whole.data(), static_cast<int>(whole.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
      result.status = ReceiveStatus::Truncated;
      result.size = n > 0 && static_cast<std::size_t>(n) > buffer.size() ? static_cast<std::size_t>(n)
                                                                          : buffer.size() + 1;
      result.source_port = ntohs(from.sin_port);
      return result;
    }
    if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) {
      result.status = ReceiveStatus::TimedOut;
      return result;
    }
    result.status = ReceiveStatus::Failed;
    result.error = platform::os_error_text(code);
    return result;
  }
  sockaddr_in from{};
  int from_length = sizeof from;
  const int n = ::recvfrom(native(handle_), reinterpret_cast<char*>(buffer.data()), room, 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) {
    result.status = ReceiveStatus::Failed;
    result.error = platform::os_error_text(::WSAGetLastError());
    return result;
  }
  result.size = static_cast<std::size_t>(n);
  result.source_port = ntohs(from.sin_port);
  result.status = ReceiveStatus::Received;
  return result;
}

Status UdpSocket::send_to(Ipv4Address address, std::uint16_t port, std::span<const std::uint8_t> bytes) {
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::sendto(native(handle_), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
               reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
    return os_error(::WSAGetLastError());
  return {};
}

Result<UdpSocket> bind_udp_socket(Ipv4Address address, std::uint16_t port) {
  int startup = 0;
  if (!platform::ensure_winsock(&startup)) return os_error(startup);
  // Overlapped, as socket() makes them: Wine honours the receive time-out only on those.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return os_error(::WSAGetLastError());
  UdpSocket socket(static_cast<std::intptr_t>(s));
  // Without it another program could bind the same port and take the game's datagrams.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  // A datagram forwarded to a port nobody listens on must not fail the next receive.
  BOOL report_reset = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned, nullptr, nullptr);
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return os_error(::WSAGetLastError());
  return socket;
}

}  // namespace korvat::platform
