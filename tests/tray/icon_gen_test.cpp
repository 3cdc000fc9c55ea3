/*
 * Checks the generated 32×32 RGBA tray icons pixel by pixel against the picture each TrayState
 * should show. at reads one pixel from a flat icon buffer, COLOURS gives each state's fill colour
 * and whether its stroke edges are soft, and WHITE_RUNS lists the white stroke row by row. The
 * tests check the alpha layout: transparent outer ring, half-covered straight edges, rounded
 * corners, opaque inside, and one alpha channel shared by all three icons. They also check that
 * white pixels are exactly the stroke and every other visible pixel is the fill or, for soft
 * states, a blend with white.
 */
#include "tray/icon_gen.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <utility>

namespace korvat::tray {
namespace {

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

// Four bytes per pixel, row-major, 32 pixels per row: row 16, col 5 starts at byte (16*32+5)*4 =
// 2068.
Pixel at(const StateIconPixels& px, int row, int col) {
  const std::size_t i = static_cast<std::size_t>(row * 32 + col) * 4;
  return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

// soft_stroke_edges says whether the stroke's edges blend into the fill (true) or stop hard
// (false).
struct StateColour {
  TrayState state;
  int r, g, b;
  bool soft_stroke_edges;
};

constexpr std::array<StateColour, 3> COLOURS = {{
    {TrayState::Unauthorized, 230, 40, 60, true},
    {TrayState::Authorized, 76, 195, 138, true},
    {TrayState::UpdateReady, 240, 190, 40, false},
}};

// Row and first/last white column of the stroke.
constexpr std::array<std::array<int, 3>, 16> WHITE_RUNS = {{
    {8, 19, 20},
    {9, 18, 20},
    {10, 18, 20},
    {11, 18, 20},
    {12, 18, 19},
    {13, 17, 19},
    {14, 16, 18},
    {15, 15, 18},
    {16, 14, 17},
    {17, 13, 15},
    {18, 12, 15},
    {19, 12, 14},
    {20, 11, 13},
    {21, 11, 13},
    {22, 11, 13},
    {23, 11, 12},
}};

// Expands each run into every (row, col) from first to last inclusive, e.g. {8, 19, 20} gives
// (8,19) and (8,20).
std::set<std::pair<int, int>> white_pixels() {
  std::set<std::pair<int, int>> white;
  for (const auto& [row, first, last] : WHITE_RUNS) {
    for (int col = first; col <= last; ++col) white.insert({row, col});
  }
  return white;
}

bool is_state_colour(const Pixel& p, const StateColour& c) {
  return p.r == c.r && p.g == c.g && p.b == c.b;
}

// An opaque mix of white and the state colour: every channel moved the same share of the way
// to 255, strictly between the two.
bool is_white_blend(const Pixel& p, const StateColour& c) {
  // Transparent or part-covered pixels, the plain fill and pure white are never blends.
  if (p.a != 255 || is_state_colour(p, c) || p == Pixel{255, 255, 255, 255}) return false;
  // Each k is how far that channel has moved from the fill towards 255; no listed fill channel is
  // 255, so no divisor is zero. For fill 76,195,138, pixel 166,225,197 gives about 0.503, 0.500
  // and 0.504, a spread under 0.05, so it is a blend.
  const double kr = (p.r - c.r) / (255.0 - c.r);
  const double kg = (p.g - c.g) / (255.0 - c.g);
  const double kb = (p.b - c.b) / (255.0 - c.b);
  const double lo = std::min({kr, kg, kb}), hi = std::max({kr, kg, kb});
  return lo > 0.0 && hi < 1.0 && hi - lo < 0.05;
}

TEST(StateIcons, EveryStateGivesA32By32IconOfItsImage) {
  for (const auto& c : COLOURS) {
    const auto icon = state_icon(c.state);
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    const auto& px = STATE_ICONS[static_cast<std::size_t>(c.state)];
    // 32*32 pixels times 4 bytes is 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), px.begin()));
  }
}

TEST(StateIcons, CentreIsWhiteAndTheLeftSideIsTheStateColour) {
  for (const auto& c : COLOURS) {
    const auto& px = STATE_ICONS[static_cast<std::size_t>(c.state)];
    EXPECT_EQ(at(px, 16, 16), (Pixel{255, 255, 255, 255}));
    // Row 16, col 5 lies left of the stroke, so it shows the opaque fill colour.
    EXPECT_EQ(at(px, 16, 5), (Pixel{c.r, c.g, c.b, 255}));
    EXPECT_EQ(at(px, 0, 0).a, 0);
  }
}

TEST(StateIcons, OuterRingIsTransparentAndTheStraightEdgesHalfCovered) {
  for (const auto& c : COLOURS) {
    const auto& px = STATE_ICONS[static_cast<std::size_t>(c.state)];
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(at(px, 0, i).a, 0);
      EXPECT_EQ(at(px, 31, i).a, 0);
      EXPECT_EQ(at(px, i, 0).a, 0);
      EXPECT_EQ(at(px, i, 31).a, 0);
    }
    // Rows and columns 9 to 22 of the second ring are the straight part of each edge; outside that
    // range the corner ramp applies.
    for (int i = 9; i <= 22; ++i) {
      EXPECT_EQ(at(px, 1, i).a, 128) << i;
      EXPECT_EQ(at(px, 30, i).a, 128) << i;
      EXPECT_EQ(at(px, i, 1).a, 128) << i;
      EXPECT_EQ(at(px, i, 30).a, 128) << i;
    }
    // Half-covered edge pixels still carry the plain state colour (straight alpha).
    EXPECT_TRUE(is_state_colour(at(px, 1, 15), c));
  }
}

TEST(StateIcons, CornersAreRoundedWithTheGivenRamp) {
  // In the second ring, columns 6, 7 and 8 climb 15, 62, 106 before the straight edge's 128,
  // mirrored at 25, 24 and 23; columns 0 to 5 stay transparent.
  const std::array<std::pair<int, int>, 6> ramp = {
      {{6, 15}, {7, 62}, {8, 106}, {25, 15}, {24, 62}, {23, 106}}};
  for (const auto& c : COLOURS) {
    const auto& px = STATE_ICONS[static_cast<std::size_t>(c.state)];
    for (const auto& [col, alpha] : ramp) {
      EXPECT_EQ(at(px, 1, col).a, alpha) << col;
      EXPECT_EQ(at(px, 30, col).a, alpha) << col;
      EXPECT_EQ(at(px, col, 1).a, alpha) << col;
      EXPECT_EQ(at(px, col, 30).a, alpha) << col;
    }
    for (int col = 0; col <= 5; ++col) {
      EXPECT_EQ(at(px, 1, col).a, 0);
      EXPECT_EQ(at(px, 1, 31 - col).a, 0);
    }
    // The alpha is mirror-symmetric and never falls on the way into the square.
    for (int row = 0; row < 32; ++row) {
      for (int col = 0; col < 32; ++col) {
        const int a = at(px, row, col).a;
        // Each pixel matches its mirror left-right, top-bottom and across the diagonal, so the
        // ramp checked above holds at all four corners.
        EXPECT_EQ(a, at(px, row, 31 - col).a);
        EXPECT_EQ(a, at(px, 31 - row, col).a);
        EXPECT_EQ(a, at(px, col, row).a);
        // In the top-left quadrant alpha never decreases moving down or right, towards the centre.
        if (row < 16 && col < 16) {
          EXPECT_LE(a, at(px, row + 1, col).a);
          EXPECT_LE(a, at(px, row, col + 1).a);
        }
      }
    }
  }
}

TEST(StateIcons, InsideTheEdgesEveryPixelIsOpaque) {
  for (const auto& c : COLOURS) {
    const auto& px = STATE_ICONS[static_cast<std::size_t>(c.state)];
    // With a from 2 to 29 and b from 9 to 22, the two checks cover a horizontal and a vertical
    // band crossing at the centre, the area the rounded corners leave alone.
    for (int a = 2; a <= 29; ++a) {
      for (int b = 9; b <= 22; ++b) {
        EXPECT_EQ(at(px, a, b).a, 255);
        EXPECT_EQ(at(px, b, a).a, 255);
      }
    }
  }
}

TEST(StateIcons, AlphaChannelIsTheSameInAllThree) {
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      // Indexes the icon table directly; all three states share one outline and differ only in
      // colour.
      EXPECT_EQ(at(STATE_ICONS[0], row, col).a, at(STATE_ICONS[1], row, col).a);
      EXPECT_EQ(at(STATE_ICONS[0], row, col).a, at(STATE_ICONS[2], row, col).a);
    }
  }
}

TEST(StateIcons, WhitePixelsAreExactlyTheStroke) {
  const auto white = white_pixels();
  for (const auto& c : COLOURS) {
    const auto& px = STATE_ICONS[static_cast<std::size_t>(c.state)];
    for (int row = 0; row < 32; ++row) {
      for (int col = 0; col < 32; ++col) {
        const bool is_white = at(px, row, col) == Pixel{255, 255, 255, 255};
        EXPECT_EQ(is_white, white.count({row, col}) == 1) << row << "," << col;
      }
    }
  }
}

TEST(StateIcons, StrokeEdgesAreBlendsInRedAndGreenAndHardInAmber) {
  const auto white = white_pixels();
  for (const auto& c : COLOURS) {
    const auto& px = STATE_ICONS[static_cast<std::size_t>(c.state)];
    int blends = 0;
    int end_row_blends = 0;
    for (int row = 0; row < 32; ++row) {
      for (int col = 0; col < 32; ++col) {
        const Pixel p = at(px, row, col);
        // Transparent pixels and stroke pixels are skipped; whatever is left must be the fill or a
        // blend.
        if (p.a == 0 || white.count({row, col})) continue;
        if (is_white_blend(p, c)) {
          ++blends;
          if (row == 7 || row == 24) ++end_row_blends;
          // Blends may sit at most one row beyond the stroke, which spans rows 8 to 23.
          EXPECT_GE(row, 7);
          EXPECT_LE(row, 24);
        } else {
          EXPECT_TRUE(is_state_colour(p, c)) << row << "," << col;
        }
      }
    }
    // Amber must have no blend at all, while the soft states need one on each side of every run
    // and at least one just above or below the stroke's ends.
    if (c.soft_stroke_edges) {
      // Both neighbours of every white run are part-covered.
      for (const auto& [row, first, last] : WHITE_RUNS) {
        EXPECT_TRUE(is_white_blend(at(px, row, first - 1), c)) << row;
        EXPECT_TRUE(is_white_blend(at(px, row, last + 1), c)) << row;
      }
      EXPECT_GT(end_row_blends, 0);
    } else {
      EXPECT_EQ(blends, 0);
    }
  }
}

}  // namespace
}  // namespace korvat::tray
