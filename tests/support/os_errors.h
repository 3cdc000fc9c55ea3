#pragma once
// How the system's error text ends for a port that is already taken.
#include <string_view>

namespace korvat::testing {

#ifdef _WIN32
inline constexpr std::string_view ADDRESS_IN_USE = "(os error 10048)";  // WSAEADDRINUSE
#else
inline constexpr std::string_view ADDRESS_IN_USE = "(os error 98)";  // EADDRINUSE
#endif

}  // namespace korvat::testing
