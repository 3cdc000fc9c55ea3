#include "platform/loopback_socket.h"

#include <utility>

namespace korvat::platform {

// Moves are the same on every platform: a move-assigned object's old handles are closed by the
// destructor of the temporary they are swapped into.

TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  TcpListener moved(std::move(other));
  std::swap(handle_, moved.handle_);
  std::swap(port_, moved.port_);
  return *this;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  TcpStream moved(std::move(other));
  std::swap(handle_, moved.handle_);
  return *this;
}

SocketWaker::SocketWaker(SocketWaker&& other) noexcept
    : read_(std::exchange(other.read_, INVALID)), write_(std::exchange(other.write_, INVALID)) {}

SocketWaker& SocketWaker::operator=(SocketWaker&& other) noexcept {
  SocketWaker moved(std::move(other));
  std::swap(read_, moved.read_);
  std::swap(write_, moved.write_);
  return *this;
}

}  // namespace korvat::platform
