/*
 * Derives sector times from successive polls. update compares the page's sector index with the one
 * seen on the previous poll, stores and reports the game's last sector time when the index rises,
 * and on a lap change reports the final sector as the lap time minus the stored sectors. times_
 * keeps one optional slot per finished sector. It is emptied on each lap change and whenever the
 * index goes backwards, except for the wrap from the last sector to 0 that comes before the lap
 * count; the count given to reset is what makes that wrap recognisable.
 */
#include "games/kunos/ac_sector_tracker.h"

#include <algorithm>

#include "games/shared_memory/kunos_pages.h"

namespace korvat::games::ac {
namespace {

namespace graphics = shared_memory::kunos_pages::ac_graphics;
using shared_memory::read_field;

double ms_to_seconds(std::int32_t ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace

SectorPage sector_page(shared_memory::PageBytes page) {
  return {read_field(page, graphics::iCurrentTime), read_field(page, graphics::iLastTime),
          read_field(page, graphics::currentSectorIndex),
          read_field(page, graphics::lastSectorTime)};
}

// A count above MAX_SECTORS is capped to it, and no count at all gives MAX_SECTORS.
std::uint32_t AcSectorTracker::index_bound() const {
  return sector_count_ ? std::min(*sector_count_, MAX_SECTORS) : MAX_SECTORS;
}

bool AcSectorTracker::count_rule_applies() const {
  return sector_count_ && *sector_count_ >= 2 && *sector_count_ == times_.size() + 1;
}

void AcSectorTracker::reset(std::int32_t sector_count) {
  times_.clear();
  current_index_ = 0;
  if (sector_count > 0) sector_count_ = static_cast<std::uint32_t>(sector_count);
}

void AcSectorTracker::clear_times() {
  times_.clear();
  current_index_ = 0;
}

std::optional<SectorReport> AcSectorTracker::update(const SectorPage& page, bool lap_changed) {
  const double last_sector = ms_to_seconds(page.last_sector_time);
  if (!lap_changed) {
    const auto s = static_cast<std::uint32_t>(std::max(page.current_sector_index, 0));
    std::optional<SectorReport> report;
    // For example, index 1 moving to 2 with a last sector time of 31250 stores 31.25 s in slot 1
    // and reports it.
    if (s > current_index_ && page.last_sector_time > 0 && current_index_ < index_bound()) {
      if (times_.size() <= current_index_) times_.resize(std::size_t{current_index_} + 1);
      times_[current_index_] = last_sector;
      report = SectorReport{current_index_, last_sector};
    } else if (s < current_index_ && !(s == 0 && count_rule_applies())) {
      // Kept when the index is back at 0 from the last sector: the game crossed the line and
      // counts the lap a poll later, and the lap change needs these times.
      times_.clear();
    }
    current_index_ = s;
    return report;
  }

  double lap_time = 0;
  if (page.last_time > 0) {
    lap_time = ms_to_seconds(page.last_time);
  } else if (page.last_sector_time > 0) {
    lap_time = last_sector;
  }
  std::size_t k = current_index_;
  // The index already wrapped to 0 on an earlier poll: with a count of 3 and two stored times, k
  // becomes 2, the last sector.
  if (k == 0 && count_rule_applies()) k = times_.size();

  std::optional<SectorReport> report;
  if (k >= index_bound()) {
    // An index the game cannot have: nothing to report.
  } else if (k > 0) {
    const auto index = static_cast<std::uint32_t>(k);
    bool all_known = k <= times_.size();
    double sum = 0;
    for (std::size_t i = 0; all_known && i < k; ++i) {
      if (!times_[i]) {
        all_known = false;
      } else {
        sum += *times_[i];
      }
    }
    // For example, a 90.5 s lap with 30.0 and 31.0 stored gives 29.5 s; a missing slot or a lap no
    // longer than the sum falls back to the game's last sector time.
    if (all_known && lap_time > sum) {
      report = SectorReport{index, lap_time - sum};
    } else if (page.last_sector_time > 0) {
      report = SectorReport{index, last_sector};
    }
  } else if (lap_time > 0) {
    report = SectorReport{0, lap_time};
  } else if (page.last_sector_time > 0) {
    report = SectorReport{0, last_sector};
  }
  times_.clear();
  current_index_ = 0;
  return report;
}

}  // namespace korvat::games::ac
