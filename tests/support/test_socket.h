#pragma once
// Plain sockets on 127.0.0.1 for test peers a client library would hide: raw requests, bound
// ports nobody listens on, and the mock service's recorded reads. The interface names no system
// type: a socket is its native handle as an integer (also the HTTP library's own sockets).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvat::testing {

enum class SocketKind { Tcp, Udp };

inline constexpr std::intptr_t INVALID_TEST_SOCKET = -1;

// An owned socket; closed when dropped.
class TestSocket {
 public:
  TestSocket() = default;
  explicit TestSocket(std::intptr_t native) : native_(native) {}
  TestSocket(TestSocket&& other) noexcept;
  TestSocket& operator=(TestSocket&& other) noexcept;
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;
  ~TestSocket();

  // Bound to 127.0.0.1 on a port the system chooses, for this socket alone; not listening.
  // Not open when that fails.
  static TestSocket bind_loopback(SocketKind kind);
  // Connected to 127.0.0.1:port over TCP; not open when that fails.
  static TestSocket connect_loopback(std::uint16_t port);

  bool is_open() const { return native_ != INVALID_TEST_SOCKET; }
  std::intptr_t native() const { return native_; }
  // The bound port, 0 when there is none.
  std::uint16_t local_port() const;

 private:
  std::intptr_t native_ = INVALID_TEST_SOCKET;
};

// False when nothing arrived (or the socket broke) within `timeout`.
bool wait_readable(std::intptr_t socket, std::chrono::milliseconds timeout);
bool wait_writable(std::intptr_t socket, std::chrono::milliseconds timeout);
// Bytes read, 0 at the end of the stream, below 0 on failure.
std::ptrdiff_t receive_some(std::intptr_t socket, char* buffer, std::size_t size);
// Bytes sent, below 0 on failure (a closed peer raises no signal).
std::ptrdiff_t send_some(std::intptr_t socket, const char* data, std::size_t size);
bool send_all(std::intptr_t socket, std::string_view bytes);
// Ends the sending side: the peer reads the end of the stream.
void shutdown_send(std::intptr_t socket);
void close_socket(std::intptr_t socket);
// The socket's own (or its peer's) IPv4 address and port; false when it has none.
bool socket_endpoint(std::intptr_t socket, bool peer, std::string& ip, int& port);

}  // namespace korvat::testing
