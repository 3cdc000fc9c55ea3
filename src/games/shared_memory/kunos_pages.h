#pragma once
// Sizes of the Assetto Corsa family's pages and the fields that tell Assetto Corsa and
// Assetto Corsa Competizione apart (both publish the same three mappings).
#include <cstdint>

#include "games/shared_memory/page_field.h"

namespace korvat::games::shared_memory::kunos_pages {

inline constexpr std::size_t AC_PHYSICS_SIZE = 296;
inline constexpr std::size_t AC_GRAPHICS_SIZE = 284;
inline constexpr std::size_t STATIC_SIZE = 692;
inline constexpr std::size_t ACC_PHYSICS_SIZE = 568;
inline constexpr std::size_t ACC_GRAPHICS_SIZE = 1'412;
inline constexpr std::size_t ACE_PHYSICS_SIZE = 800;
inline constexpr std::size_t ACE_GRAPHICS_SIZE = 4'900;
inline constexpr std::size_t ACE_STATIC_SIZE = 208;

// Graphics page: 0 while the game is in its menus.
inline constexpr Field<std::int32_t> graphics_status{4};
// Static page: first UTF-16 unit of the car model, of the dry tyre name, and the track spline
// length (only the Competizione layout fills the tyre name and leaves the length 0).
inline constexpr Field<std::uint16_t> static_car_model_first_unit{68};
inline constexpr Field<std::uint16_t> static_dry_tyre_name_first_unit{688};
inline constexpr Field<float> static_track_spline_length{520};

static_assert(fields_fit(AC_GRAPHICS_SIZE, graphics_status));
static_assert(fields_fit(STATIC_SIZE, static_car_model_first_unit,
                         static_dry_tyre_name_first_unit, static_track_spline_length));

}  // namespace korvat::games::shared_memory::kunos_pages
