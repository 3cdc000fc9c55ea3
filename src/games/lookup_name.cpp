/*
 * Finds a game id's name by binary search of a table sorted by id, falling back to the id's
 * decimal text.
 */
#include "games/lookup_name.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvat::games {

// When ids repeat, the first matching row wins.
std::string lookup_name(std::span<const NamedId> table, std::int32_t id) {
  const auto it = std::lower_bound(table.begin(), table.end(), id,
                                   [](const NamedId& row, std::int32_t key) { return row.id < key; });
  if (it != table.end() && it->id == id) return std::string(it->name);
  return fmt::format("{}", id);
}

}  // namespace korvat::games
