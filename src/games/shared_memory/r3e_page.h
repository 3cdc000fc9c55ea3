#pragma once
// The RaceRoom page `$R3E`: the part the agent copies.
#include <cstddef>

namespace korvat::games::shared_memory::r3e_page {

inline constexpr std::size_t SIZE = 2'016;

}  // namespace korvat::games::shared_memory::r3e_page
