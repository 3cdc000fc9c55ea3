#pragma once
// The bound on a test's wait for something that must happen. Taken from a case's own ctest
// time-out (a third of it), not from how fast a machine is: a loaded one does not outrun it, and a
// case that waits in vain still fails with its own message before ctest ends it. A wait for an
// event ends when the event comes, so a passing case never waits this long.
#include <chrono>

namespace korvat::testing {

inline constexpr std::chrono::seconds EVENT_TIMEOUT{KORVAT_TEST_TIMEOUT_SECONDS / 3};

}  // namespace korvat::testing
