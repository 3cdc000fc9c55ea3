#pragma once
#include <cstdint>

namespace korvat::tray {

// What the icon's colour tells: signed out, signed in, or signed in with an update waiting.
enum class TrayState : std::uint8_t { Unauthorized = 0, Authorized = 1, UpdateReady = 2 };

}  // namespace korvat::tray
