#pragma once
// Winsock start-up (Windows side only): once per process, before the first socket.
#include <winsock2.h>

namespace korvat::platform {

// True when Winsock 2.2 is ready; WSAStartup's code is left in `*error` otherwise.
inline bool ensure_winsock(int* error = nullptr) {
  static const int code = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (error != nullptr) *error = code;
  return code == 0;
}

}  // namespace korvat::platform
