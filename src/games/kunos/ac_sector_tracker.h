#pragma once
// Sector times of the Assetto Corsa family from the graphics page's current sector index and
// last sector time; the last sector of a lap is what remains of the lap time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "games/shared_memory/page_field.h"

namespace korvat::games::ac {

// The four graphics fields the tracker reads (ms and an index). Competizione feeds a page of
// its own making, so the tracker takes these rather than the page itself.
struct SectorPage {
  std::int32_t current_time = 0;
  std::int32_t last_time = 0;
  std::int32_t current_sector_index = 0;
  std::int32_t last_sector_time = 0;
};

// The fields of an Assetto Corsa layout graphics page.
SectorPage sector_page(shared_memory::PageBytes graphics);

struct SectorReport {
  std::uint32_t index = 0;
  double seconds = 0;
  bool operator==(const SectorReport&) const = default;
};

// Sector indices are bounded, so a garbage index from the game cannot grow the list (or a lap's
// sector list) without limit.
inline constexpr std::uint32_t MAX_SECTORS = 64;

class AcSectorTracker {
 public:
  AcSectorTracker() { times_.reserve(MAX_SECTORS); }

  // At most one sector to report for this poll.
  std::optional<SectorReport> update(const SectorPage& page, bool lap_changed);

  // Empties the list and takes the count from the static page's sectorCount (when above 0).
  void reset(std::int32_t sector_count);
  // Empties the times and goes back to sector 0, keeping the count.
  void clear_times();

  const std::vector<std::optional<double>>& times() const { return times_; }
  std::optional<std::uint32_t> sector_count() const { return sector_count_; }
  std::uint32_t current_index() const { return current_index_; }

 private:
  // One past the largest index the list may hold or a report may name.
  std::uint32_t index_bound() const;
  // The list holds a time slot for every sector but the last one of a known count.
  bool count_rule_applies() const;

  std::vector<std::optional<double>> times_;
  std::optional<std::uint32_t> sector_count_;
  std::uint32_t current_index_ = 0;
};

}  // namespace korvat::games::ac
