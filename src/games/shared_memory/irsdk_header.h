#pragma once
// The start of the iRacing memory-map header: its status and the tick counts of its four
// variable buffers.
#include <array>
#include <cstdint>

#include "games/shared_memory/page_field.h"

namespace korvat::games::shared_memory::irsdk_header {

inline constexpr std::size_t SIZE = 112;
inline constexpr std::int32_t STATUS_CONNECTED = 1;

inline constexpr Field<std::int32_t> status{4};
inline constexpr std::array<Field<std::int32_t>, 4> buffer_tick_counts{{{48}, {64}, {80}, {96}}};

static_assert(fields_fit(SIZE, status, buffer_tick_counts[0], buffer_tick_counts[1],
                         buffer_tick_counts[2], buffer_tick_counts[3]));

}  // namespace korvat::games::shared_memory::irsdk_header
