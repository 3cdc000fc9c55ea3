#pragma once
// The game's numeric ids and the names the agent records for them.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "games/lookup_name.h"
#include "recorder/session_types.h"

namespace korvat::games::f1 {

extern const std::span<const NamedId> F1_TRACKS;    // trackId, sorted by id
extern const std::span<const NamedId> F1_FORMULAS;  // formula to car class, sorted by id
extern const std::span<const NamedId> F1_TEAMS;     // teamId, sorted by id

inline constexpr std::uint8_t FIRST_TYRE_COMPOUND = 7;
extern const std::array<std::string_view, 16> F1_TYRE_COMPOUNDS;  // index: compound id - 7

// The compound's name; empty for an id outside 7..22.
std::string_view tyre_compound_name(std::uint8_t actual_tyre_compound);

recorder::SessionType map_session_type(std::uint8_t session_type);

inline constexpr std::uint8_t SESSION_TYPE_TIME_TRIAL = 18;

// 3, 4 and 5 are the game's rain levels; anything else is dry.
float rain_density(std::uint8_t weather);

// Grass, gravel and the other surfaces off the track.
bool is_off_track_surface(std::uint8_t surface_type);

}  // namespace korvat::games::f1
