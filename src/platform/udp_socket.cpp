#include "platform/udp_socket.h"

#include <utility>

namespace korvat::platform {

// The same on every platform; close() is each side's own.

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, INVALID);
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

}  // namespace korvat::platform
