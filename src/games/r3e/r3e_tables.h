#pragma once
// RaceRoom's car and car-class ids and its tyre kinds, with the names the agent records.
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "games/lookup_name.h"

namespace korvat::games::r3e {

extern const std::span<const NamedId> R3E_CAR_CLASSES;  // car class id, sorted by id
extern const std::span<const NamedId> R3E_CARS;         // car model id, sorted by id

// The name of a tyre from its type, or from its subtype when the type has no name of its own;
// empty when neither has one.
std::string_view r3e_tyre_name(std::int32_t type, std::int32_t subtype);

}  // namespace korvat::games::r3e
