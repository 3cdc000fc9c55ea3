/*
 * Opens each game's named mappings, each at least the size its page layout needs, and decides from
 * page contents whether the shared Kunos mappings carry Assetto Corsa or Competizione. Both games
 * publish the same three names, so `open_ac_views` and `open_acc_views` open them at the Assetto
 * Corsa sizes first. Both then classify the pages from the graphics status and the static page.
 * Competizione then reopens physics and graphics at its larger sizes and keeps both sets in
 * AccViews. `probe_iracing` opens only the header and reads its status and ticks through acquire
 * loads.
 */
#include "games/shared_memory/game_views.h"

#include <algorithm>

#include "games/shared_memory/ams2_page.h"
#include "games/shared_memory/irsdk_header.h"
#include "games/shared_memory/kunos_pages.h"
#include "games/shared_memory/r3e_page.h"

namespace korvat::games::shared_memory {
namespace {

// Opens the three pages in order; a failure releases the ones already open.
Result<KunosViews> open_three(std::string_view physics, std::size_t physics_size,
                              std::string_view graphics, std::size_t graphics_size,
                              std::string_view statics, std::size_t static_size) {
  auto p = open_shared_memory_local_first(physics, physics_size);
  if (!p) return p.take_error();
  // If this fails, the physics view opened above is released as `p` leaves scope.
  auto g = open_shared_memory_local_first(graphics, graphics_size);
  if (!g) return g.take_error();
  auto s = open_shared_memory_local_first(statics, static_size);
  if (!s) return s.take_error();
  return KunosViews{std::move(*p), std::move(*g), std::move(*s)};
}

}  // namespace

Result<SharedMemoryView> open_ams2_shared_memory() {
  return open_shared_memory(AMS2_MAPPING, ams2_page::SIZE);
}

Result<SharedMemoryView> open_r3e_shared_memory() {
  return open_shared_memory(R3E_MAPPING, r3e_page::SIZE);
}

Result<KunosViews> open_kunos_views() {
  return open_three(AC_PHYSICS_MAPPING, kunos_pages::AC_PHYSICS_SIZE, AC_GRAPHICS_MAPPING,
                    kunos_pages::AC_GRAPHICS_SIZE, AC_STATIC_MAPPING, kunos_pages::STATIC_SIZE);
}

Result<KunosViews> open_ace_views() {
  return open_three(ACE_PHYSICS_MAPPING, kunos_pages::ACE_PHYSICS_SIZE, ACE_GRAPHICS_MAPPING,
                    kunos_pages::ACE_GRAPHICS_SIZE, ACE_STATIC_MAPPING,
                    kunos_pages::ACE_STATIC_SIZE);
}

KunosGame classify_kunos_pages(PageBytes graphics, PageBytes static_page) {
  // A status of 0 (menus) ends the check before the static page is consulted.
  if (read_field(graphics, kunos_pages::graphics_status) == 0) return KunosGame::None;
  // A zero first unit means an empty car model name, so no session is loaded.
  if (read_field(static_page, kunos_pages::static_car_model_first_unit) == 0)
    return KunosGame::None;
  return competizione_like_static(static_page) ? KunosGame::Competizione : KunosGame::AssettoCorsa;
}

bool competizione_like_static(PageBytes static_page) {
  const std::uint16_t tyre = read_field(static_page, kunos_pages::static_dry_tyre_name_first_unit);
  const float spline = read_field(static_page, kunos_pages::static_track_spline_length);
  // Masking with 0xFFE0 is nonzero for any first unit of 0x20 or more, so NUL and control units
  // count as no tyre name. Both `0.0f` and `-0.0f` compare equal to zero here.
  return (tyre & 0xFFE0u) != 0 && spline == 0.0f;
}

std::optional<KunosViews> open_ac_views() {
  auto views = open_kunos_views();
  if (!views) return std::nullopt;
  if (classify_kunos_pages(views->graphics.bytes(), views->static_page.bytes()) !=
      KunosGame::AssettoCorsa)
    return std::nullopt;
  return std::move(*views);
}

std::optional<AccViews> open_acc_views() {
  auto views = open_kunos_views();
  if (!views) return std::nullopt;
  if (classify_kunos_pages(views->graphics.bytes(), views->static_page.bytes()) !=
      KunosGame::Competizione)
    return std::nullopt;
  // The physics mapping is opened a second time at the larger Competizione size. If it is smaller
  // than 568 bytes this returns nothing, and the Kunos views are released with it.
  auto physics = open_shared_memory_local_first(AC_PHYSICS_MAPPING, kunos_pages::ACC_PHYSICS_SIZE);
  if (!physics) return std::nullopt;
  auto graphics =
      open_shared_memory_local_first(AC_GRAPHICS_MAPPING, kunos_pages::ACC_GRAPHICS_SIZE);
  if (!graphics) return std::nullopt;
  return AccViews{std::move(*views), std::move(*physics), std::move(*graphics)};
}

Result<SharedMemoryView> open_irsdk_header() {
  return open_shared_memory(IRSDK_MAPPING, irsdk_header::SIZE);
}

IracingProbe probe_iracing() {
  auto header = open_irsdk_header();
  if (!header) return {};
  const PageBytes bytes = header->bytes();
  if ((load_counter(bytes, irsdk_header::status) & irsdk_header::STATUS_CONNECTED) == 0) return {};
  // Starting from buffer 0 and then taking the max over all four gives the newest tick; for
  // example, ticks 7, 9, 8 and 6 give 9.
  std::int32_t latest = load_counter(bytes, irsdk_header::buffer_tick_counts[0]);
  for (const auto& tick : irsdk_header::buffer_tick_counts)
    latest = std::max(latest, load_counter(bytes, tick));
  // A header that shrank while it was read is a sim that left.
  if (header->lost_bytes()) return {};
  // The header view is released when `header` leaves scope, after every read.
  return {true, latest};
}

}  // namespace korvat::games::shared_memory
