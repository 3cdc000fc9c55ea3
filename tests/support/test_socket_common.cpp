// The parts of the test sockets that every platform shares.
#include "support/test_socket.h"

namespace korvat::testing {

bool send_all(std::intptr_t socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = send_some(socket, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace korvat::testing
