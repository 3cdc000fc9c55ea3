#pragma once
// Heap allocations counted by the bench binary's replaced global operator new.
#include <cstddef>

namespace korvat::bench {

// Allocations made by every thread so far.
std::size_t allocation_count();
// Allocations made by the calling thread so far.
std::size_t thread_allocation_count();

}  // namespace korvat::bench
