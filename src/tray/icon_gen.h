#pragma once
// The three state images of the tray icon, built into the program.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/tray_kit.h"
#include "tray/tray_state.h"

namespace korvat::tray {

inline constexpr std::uint32_t STATE_ICON_SIZE = 32;
inline constexpr std::size_t STATE_ICON_BYTES = STATE_ICON_SIZE * STATE_ICON_SIZE * 4;

// Straight-alpha RGBA, rows top to bottom.
using StateIconPixels = std::array<std::uint8_t, STATE_ICON_BYTES>;

// Indexed by the TrayState value: red, green, amber.
extern const std::array<StateIconPixels, 3> STATE_ICONS;

// The state's image as a tray icon. The images are fixed, so a kit that refuses one ends the
// process.
platform::TrayIconImage state_icon(TrayState state);

}  // namespace korvat::tray
