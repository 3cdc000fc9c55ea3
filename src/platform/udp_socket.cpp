#include "platform/udp_socket.h"

#include <utility>

namespace korvat::platform {

// The same on every platform; close() is each side's own.

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)),
      receive_timeout_ms_(std::exchange(other.receive_timeout_ms_, 0)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, INVALID);
    receive_timeout_ms_ = std::exchange(other.receive_timeout_ms_, 0);
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

}  // namespace korvat::platform
