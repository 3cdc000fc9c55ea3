#pragma once
// Sockets on the IPv4 loopback address for the local page: its TCP listener and the settings
// page's check that a UDP port is free.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace korvat::platform {

// The outcome of one non-blocking read or write.
struct SocketIo {
  enum class Kind { Done, WouldBlock, Closed, Failed };
  Kind kind = Kind::Failed;
  std::size_t bytes = 0;  // when Done
};

// An accepted TCP connection, non-blocking and not inherited by child processes; closed when
// dropped.
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool is_open() const { return handle_ != INVALID; }
  std::intptr_t native_handle() const { return handle_; }
  // Closed: the peer ended its side.
  SocketIo receive(char* buffer, std::size_t size);
  SocketIo send(const char* data, std::size_t size);
  // Ends the sending side; the peer reads the end of the stream.
  void shutdown_send();

 private:
  friend class TcpListener;
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t handle_ = INVALID;
};

// A socket handle to wait on and what it is waited for; `readable`, `writable` and `broken`
// are filled in by wait_sockets.
struct SocketWait {
  std::intptr_t handle = -1;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;
  bool writable = false;
  bool broken = false;
};

// Blocks until one of the sockets is ready or `timeout` passes (nothing: no time limit).
Status wait_sockets(std::span<SocketWait> sockets, std::optional<std::chrono::milliseconds> timeout);

// Ends a wait_sockets on another thread: its handle turns readable on wake().
class SocketWaker {
 public:
  static Result<SocketWaker> create();
  SocketWaker() = default;
  SocketWaker(SocketWaker&& other) noexcept;
  SocketWaker& operator=(SocketWaker&& other) noexcept;
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;
  ~SocketWaker();

  std::intptr_t native_handle() const { return read_; }
  void wake();
  // Takes back every wake so far.
  void drain();

 private:
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t read_ = INVALID;
  std::intptr_t write_ = INVALID;
};

// A listening TCP socket; closed when dropped unless its native handle was released.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  bool is_open() const { return handle_ != INVALID; }
  // The bound port (the chosen one after asking for port 0).
  std::uint16_t port() const { return port_; }
  std::intptr_t native_handle() const { return handle_; }
  // Hands the native socket over to the HTTP server, which closes it from then on.
  std::intptr_t release();
  // Makes accepting non-blocking; false when the system refuses.
  bool set_nonblocking();
  // The next waiting connection; nothing when none waits (after set_nonblocking).
  Result<std::optional<TcpStream>> accept();

 private:
  friend Result<TcpListener> listen_tcp_loopback(std::uint16_t port, int backlog);
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t handle_ = INVALID;
  std::uint16_t port_ = 0;
};

// Resolves "127.0.0.1:{port}" and binds and listens on the first address that allows it; port 0
// lets the system choose. A port another socket listens on fails; on Linux the connections of an
// earlier listener waiting out their close (TIME_WAIT) do not hold the port, while Windows keeps
// the port for this socket alone. The socket is not inherited by child processes.
Result<TcpListener> listen_tcp_loopback(std::uint16_t port, int backlog);


}  // namespace korvat::platform
