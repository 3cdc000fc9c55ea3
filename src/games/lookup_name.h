#pragma once
// Id-to-name tables of the games (tracks, teams, car classes), searched by id.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvat::games {

struct NamedId {
  std::int32_t id;
  std::string_view name;
};

// The name of `id` in `table` (sorted by id, searched by halves); the id in decimal when absent.
std::string lookup_name(std::span<const NamedId> table, std::int32_t id);

}  // namespace korvat::games
