/*
 * Feeds AcSectorTracker sequences of polled pages and checks each optional SectorReport it
 * returns: every case starts from a fresh tracker, calls reset with a sector count, then calls
 * update once per poll, passing the page and whether the lap changed on that poll. A sector is
 * reported when the index moves on, and the last one when the lap changes. The later tests check
 * the list of recorded times, the current index and the sector count, and bound how far a wild
 * index can grow the list.
 */
#include "games/kunos/ac_sector_tracker.h"

#include <gtest/gtest.h>

namespace korvat::games::ac {
namespace {

// One update call: the page, the lap-change flag, and the report expected back, nullopt when
// nothing should be reported.
struct Poll {
  SectorPage page;
  bool lap_changed;
  std::optional<SectorReport> expected;
};

// A named sequence of polls run against one tracker after reset(sector_count).
struct TrackerCase {
  const char* name;
  std::int32_t sector_count;
  std::vector<Poll> polls;
};

// Pages as (current time, last lap time, sector index, last sector time).
TEST(AcSectorTracker, ReportsSectorsAndTheRestOfTheLap) {
  // Worked example from the first case: at the lap change the last sector is 16000 - (5000 + 5500)
  // = 5500 ms, reported as 5.5 s for index 2. In the third case 9000 is not above 5000 + 5000, so
  // the page's last sector time, 4.5 s, is used instead.
  const TrackerCase cases[] = {
      {"three sectors, the last is the lap time minus the others",
       3,
       {{{1000, 0, 0, 0}, false, std::nullopt},
        {{5100, 0, 1, 5000}, false, SectorReport{0, 5.0}},
        {{5200, 0, 1, 5000}, false, std::nullopt},
        {{10100, 0, 2, 5500}, false, SectorReport{1, 5.5}},
        {{100, 16000, 0, 5400}, true, SectorReport{2, 5.5}}}},
      {"a sector without a time is not reported and the lap change gives the game's time",
       3,
       {{{5100, 0, 1, 0}, false, std::nullopt},
        {{10100, 0, 2, 5000}, false, SectorReport{1, 5.0}},
        {{100, 15000, 0, 4000}, true, SectorReport{2, 4.0}}}},
      {"lap time not above the sum gives the last sector time",
       3,
       {{{5100, 0, 1, 5000}, false, SectorReport{0, 5.0}},
        {{10100, 0, 2, 5000}, false, SectorReport{1, 5.0}},
        {{100, 9000, 0, 4500}, true, SectorReport{2, 4.5}}}},
      {"back to sector 0 at the line before the count: the count rule finds the last sector",
       3,
       {{{5100, 0, 1, 5000}, false, SectorReport{0, 5.0}},
        {{10100, 0, 2, 5000}, false, SectorReport{1, 5.0}},
        {{15100, 0, 0, 5000}, false, std::nullopt},
        {{15200, 15000, 0, 5000}, true, SectorReport{2, 5.0}}}},
      {"back to sector 0 before the count with the last lap time not yet published",
       3,
       {{{5100, 0, 1, 5000}, false, SectorReport{0, 5.0}},
        {{10100, 0, 2, 5000}, false, SectorReport{1, 5.0}},
        {{100, 0, 0, 4000}, false, std::nullopt},
        {{200, 0, 0, 4000}, true, SectorReport{2, 4.0}}}},
      {"back to sector 0 from a middle sector is no line: the list is emptied",
       3,
       {{{5100, 0, 1, 5000}, false, SectorReport{0, 5.0}},
        {{5200, 0, 0, 5000}, false, std::nullopt},
        {{100, 15000, 0, 5000}, true, SectorReport{0, 15.0}}}},
      {"going back empties the list, and a missing entry gives the last sector time",
       3,
       {{{5100, 0, 1, 5000}, false, SectorReport{0, 5.0}},
        {{10100, 0, 2, 5000}, false, SectorReport{1, 5.0}},
        {{10200, 0, 1, 5000}, false, std::nullopt},  // the list is emptied going back
        {{100, 15000, 0, 5000}, true, SectorReport{1, 5.0}}}},
      {"without sectors the lap is sector 0",
       0,
       {{{100, 92000, 0, 0}, true, SectorReport{0, 92.0}},
        {{100, 0, 0, 0}, true, std::nullopt},
        {{100, 0, 0, 3000}, true, SectorReport{0, 3.0}}}},
      {"a negative index counts as 0",
       3,
       {{{100, 0, -4, 5000}, false, std::nullopt}, {{200, 0, 1, 5000}, false, SectorReport{0, 5.0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcSectorTracker tracker;
    tracker.reset(c.sector_count);
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      // Adds the poll's position in its sequence to a failure message, next to the case name.
      SCOPED_TRACE(i);
      EXPECT_EQ(tracker.update(c.polls[i].page, c.polls[i].lap_changed), c.polls[i].expected);
    }
  }
}

TEST(AcSectorTracker, LapChangeEmptiesTheListAndStartsAtSectorZero) {
  AcSectorTracker tracker;
  tracker.reset(3);
  EXPECT_TRUE(tracker.update({5100, 0, 1, 5000}, false).has_value());
  EXPECT_EQ(tracker.times().size(), 1u);
  (void)tracker.update({100, 15000, 0, 5000}, true);
  EXPECT_TRUE(tracker.times().empty());
  EXPECT_EQ(tracker.current_index(), 0u);
  tracker.update({5100, 0, 2, 5000}, false);
  // The poll above moved the index to 2. Clearing the times puts the index back to 0 but leaves
  // the sector count.
  tracker.clear_times();
  EXPECT_EQ(tracker.current_index(), 0u);
  EXPECT_EQ(tracker.sector_count(), 3u);  // kept
  tracker.reset(0);
  EXPECT_EQ(tracker.sector_count(), 3u);  // a count of 0 is no count
}

// Counts of 0 and 1000 are bounded by MAX_SECTORS and a count of 3 by itself, so a garbage index
// can never push reports or stored times past that bound.
TEST(AcSectorTracker, GarbageIndexCannotGrowTheListBeyondTheBound) {
  const std::pair<std::int32_t, std::uint32_t> counts[] = {{0, MAX_SECTORS}, {3, 3}, {1000, MAX_SECTORS}};
  for (auto [count, bound] : counts) {
    SCOPED_TRACE(count);
    AcSectorTracker tracker;
    tracker.reset(count);
    // Walk the index up one by one: every index below the bound is reported, none above.
    std::uint32_t reports = 0;
    // Each step raises the index by one, so every poll reports the index it left, up to the bound.
    for (std::int32_t s = 1; s <= 200; ++s) {
      if (auto r = tracker.update({0, 0, s, 1000}, false)) {
        EXPECT_LT(r->index, bound);
        ++reports;
      }
    }
    EXPECT_EQ(reports, bound);
    EXPECT_LE(tracker.times().size(), bound);
    // A wild index, then the lap change: nothing past the bound is reported.
    (void)tracker.update({0, 0, 2'000'000'000, 1000}, false);
    EXPECT_EQ(tracker.update({0, 90000, 0, 1000}, true), std::nullopt);
    EXPECT_LE(tracker.times().capacity(), std::size_t{MAX_SECTORS});
  }
}

}  // namespace
}  // namespace korvat::games::ac
