#pragma once
// Sockets on the IPv4 loopback address for the local page: its TCP listener and the settings
// page's check that a UDP port is free.
#include <cstdint>
#include <string>

#include "base/result.h"

namespace korvat::platform {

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
  // Hands the native socket over to the HTTP server, which closes it from then on.
  std::intptr_t release();

 private:
  friend Result<TcpListener> listen_tcp_loopback(std::uint16_t port, int backlog);
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t handle_ = INVALID;
  std::uint16_t port_ = 0;
};

// Resolves "127.0.0.1:{port}" and binds and listens on the first address that allows it; port 0
// lets the system choose. No address-reuse option is set, so a port in use fails. The socket is
// not inherited by child processes.
Result<TcpListener> listen_tcp_loopback(std::uint16_t port, int backlog);


}  // namespace korvat::platform
