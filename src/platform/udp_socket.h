#pragma once
// A UDP socket on IPv4, enough for the F1 reader and the settings page's test bind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace korvat::platform {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
};
inline constexpr Ipv4Address LOCALHOST{{127, 0, 0, 1}};

enum class ReceiveStatus {
  Received,   // `size` bytes are in the buffer
  TimedOut,   // the receive time-out ran out (or the call would block)
  Truncated,  // the datagram (`size` bytes) did not fit the buffer and was discarded
  Failed,     // `error` holds the system's text
};

struct ReceiveResult {
  ReceiveStatus status = ReceiveStatus::Failed;
  std::size_t size = 0;  // of the datagram itself, also when it was too large
  std::uint16_t source_port = 0;  // the sender's (Received and Truncated)
  std::string error;
};

// Move-only; the socket is closed when the object goes away or by close_udp_socket.
class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  bool is_open() const { return handle_ != INVALID; }
  // The port the socket is bound to (the chosen one after binding port 0), 0 on failure.
  std::uint16_t local_port() const;
  Status set_receive_timeout(std::uint32_t milliseconds);
  // Asks the system to keep up to `bytes` of datagrams queued while nobody reads, and reads back
  // how many it keeps now, which the system may cap below the request.
  Result<std::size_t> set_receive_buffer(std::size_t bytes);
  ReceiveResult receive(std::span<std::uint8_t> buffer);
  Status send_to(Ipv4Address address, std::uint16_t port, std::span<const std::uint8_t> bytes);
  void close();

 private:
  friend Result<UdpSocket> bind_udp_socket(Ipv4Address address, std::uint16_t port);
  static constexpr std::intptr_t INVALID = -1;
  explicit UdpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = INVALID;
  // 0: none. The POSIX side waits for it itself, so a signal does not start it again.
  std::uint32_t receive_timeout_ms_ = 0;
};

// A UDP socket bound to `address`:`port` (port 0: any free port), or the socket error. No address
// reuse option is set, so a port another program holds fails to bind.
Result<UdpSocket> bind_udp_socket(Ipv4Address address, std::uint16_t port);
inline void close_udp_socket(UdpSocket& socket) { socket.close(); }

// Where the system's cap on a socket's receive buffer is set, for a message that asks the user to
// let a socket have `bytes`.
std::string receive_buffer_limit_hint(std::size_t bytes);

}  // namespace korvat::platform
