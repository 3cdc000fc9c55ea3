#pragma once
// Which mappings each shared-memory game opens, with which minimum sizes, and how the
// Assetto Corsa and Assetto Corsa Competizione pages are told apart.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "games/shared_memory/shared_memory_view.h"

namespace korvat::games::shared_memory {

inline constexpr std::string_view AMS2_MAPPING = "$pcars2$";
inline constexpr std::string_view R3E_MAPPING = "$R3E";
inline constexpr std::string_view AC_PHYSICS_MAPPING = "acpmf_physics";
inline constexpr std::string_view AC_GRAPHICS_MAPPING = "acpmf_graphics";
inline constexpr std::string_view AC_STATIC_MAPPING = "acpmf_static";
inline constexpr std::string_view ACE_PHYSICS_MAPPING = "acevo_pmf_physics";
inline constexpr std::string_view ACE_GRAPHICS_MAPPING = "acevo_pmf_graphics";
inline constexpr std::string_view ACE_STATIC_MAPPING = "acevo_pmf_static";
inline constexpr std::string_view IRSDK_MAPPING = "Local\\IRSDKMemMapFileName";

// Physics, graphics and static pages of the Assetto Corsa family.
struct KunosViews {
  SharedMemoryView physics;
  SharedMemoryView graphics;
  SharedMemoryView static_page;
  // All three (SharedMemoryView::still_published).
  bool still_published() const {
    return physics.still_published() && graphics.still_published() &&
           static_page.still_published();
  }
};

// The Assetto Corsa views plus larger views of the same physics and graphics mappings, opened
// with the Competizione sizes.
struct AccViews {
  KunosViews kunos;
  SharedMemoryView acc_physics;
  SharedMemoryView acc_graphics;
};

Result<SharedMemoryView> open_ams2_shared_memory();
Result<SharedMemoryView> open_r3e_shared_memory();

// Assetto Corsa layouts; each page `Local\` first.
Result<KunosViews> open_kunos_views();
// The Kunos views when they carry an Assetto Corsa session; nothing otherwise.
std::optional<KunosViews> open_ac_views();
// The Kunos views and the larger views when they carry a Competizione session; nothing otherwise.
std::optional<AccViews> open_acc_views();
Result<KunosViews> open_ace_views();

Result<SharedMemoryView> open_irsdk_header();

struct IracingProbe {
  bool connected = false;
  std::int32_t latest_tick = 0;
  bool operator==(const IracingProbe&) const = default;
};
// Whether the sim is connected and its latest tick; (not connected, 0) when the header cannot
// be opened. The view is released before it returns.
IracingProbe probe_iracing();

// The rule that tells the two games apart, on the graphics and static pages.
enum class KunosGame { None, AssettoCorsa, Competizione };
KunosGame classify_kunos_pages(PageBytes graphics, PageBytes static_page);
// The static page as only Competizione fills it: a dry tyre name and no track spline length.
bool competizione_like_static(PageBytes static_page);

}  // namespace korvat::games::shared_memory
