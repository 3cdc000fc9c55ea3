#include "tray/icon_gen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korvat::tray {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr std::array<Rgb, 3> STATE_COLOURS = {{
    {230, 40, 60},   // Unauthorized: red
    {76, 195, 138},  // Authorized: green
    {240, 190, 40},  // UpdateReady: amber
}};

// Alpha of the top-left corner of the rounded square (radius 8, its straight edges half
// covered); the other three corners are mirror images. Symmetric about the diagonal.
constexpr std::uint8_t CORNER_ALPHA[10][10] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 15, 62, 106, 128},
    {0, 0, 0, 0, 2, 107, 228, 255, 255, 255},
    {0, 0, 0, 12, 185, 255, 255, 255, 255, 255},
    {0, 0, 2, 185, 255, 255, 255, 255, 255, 255},
    {0, 0, 107, 255, 255, 255, 255, 255, 255, 255},
    {0, 15, 228, 255, 255, 255, 255, 255, 255, 255},
    {0, 62, 255, 255, 255, 255, 255, 255, 255, 255},
    {0, 106, 255, 255, 255, 255, 255, 255, 255, 255},
    {0, 128, 255, 255, 255, 255, 255, 255, 255, 255},
};

// The stroke, row by row: its left and right edge in hundredths of a pixel, and how much of
// the row's height it covers (the two end rows are caps). A pixel wholly inside is white.
struct StrokeRow {
  int row;
  int left;
  int right;
  int height_percent;
};

constexpr StrokeRow STROKE[] = {
    {7, 1880, 2100, 40},   {8, 1870, 2120, 100},  {9, 1760, 2120, 100},  {10, 1750, 2110, 100},
    {11, 1730, 2105, 100}, {12, 1780, 2040, 100}, {13, 1670, 2020, 100}, {14, 1550, 1960, 100},
    {15, 1460, 1910, 100}, {16, 1380, 1830, 100}, {17, 1260, 1680, 100}, {18, 1180, 1610, 100},
    {19, 1140, 1550, 100}, {20, 1070, 1430, 100}, {21, 1060, 1420, 100}, {22, 1050, 1410, 100},
    {23, 1060, 1330, 100}, {24, 1070, 1300, 40},
};

constexpr int FULL_COVERAGE = 10000;

constexpr std::uint8_t alpha_at(int row, int col) {
  const int r = std::min(row, 31 - row);
  const int c = std::min(col, 31 - col);
  if (r < 10 && c < 10) return CORNER_ALPHA[r][c];
  if (r == 0 || c == 0) return 0;
  if (r == 1 || c == 1) return 128;
  return 255;
}

// The part of the pixel the stroke covers, out of FULL_COVERAGE.
constexpr int stroke_coverage(int row, int col) {
  for (const auto& s : STROKE) {
    if (s.row != row) continue;
    const int overlap = std::min(s.right, (col + 1) * 100) - std::max(s.left, col * 100);
    return overlap > 0 ? overlap * s.height_percent : 0;
  }
  return 0;
}

constexpr std::uint8_t blend(std::uint8_t base, int coverage) {
  return static_cast<std::uint8_t>(
      (base * FULL_COVERAGE + (255 - base) * coverage + FULL_COVERAGE / 2) / FULL_COVERAGE);
}

constexpr StateIconPixels make_icon(TrayState state) {
  const Rgb colour = STATE_COLOURS[static_cast<std::size_t>(state)];
  // The amber image keeps hard stroke edges.
  const bool soft_edges = state != TrayState::UpdateReady;
  StateIconPixels px{};
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      const std::size_t i = static_cast<std::size_t>(row * 32 + col) * 4;
      const std::uint8_t alpha = alpha_at(row, col);
      if (alpha == 0) continue;
      int coverage = stroke_coverage(row, col);
      if (!soft_edges && coverage < FULL_COVERAGE) coverage = 0;
      px[i] = blend(colour.r, coverage);
      px[i + 1] = blend(colour.g, coverage);
      px[i + 2] = blend(colour.b, coverage);
      px[i + 3] = alpha;
    }
  }
  return px;
}

constexpr std::array<StateIconPixels, 3> make_state_icons() {
  return {make_icon(TrayState::Unauthorized), make_icon(TrayState::Authorized),
          make_icon(TrayState::UpdateReady)};
}

}  // namespace

constinit const std::array<StateIconPixels, 3> STATE_ICONS = make_state_icons();

platform::TrayIconImage state_icon(TrayState state) {
  const auto& pixels = STATE_ICONS[static_cast<std::size_t>(state)];
  auto icon = platform::tray_icon_from_rgba(std::vector<std::uint8_t>(pixels.begin(), pixels.end()),
                                            STATE_ICON_SIZE, STATE_ICON_SIZE);
  if (!icon) {
    std::fprintf(stderr, "Failed to create tray icon from RGBA: %s\n",
                 icon.error().message.c_str());
    std::abort();
  }
  return std::move(*icon);
}

}  // namespace korvat::tray
