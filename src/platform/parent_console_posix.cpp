/*
 * Returns plain standard output and error, already the caller's.
 */
#include "platform/parent_console.h"

#include <iostream>

namespace korvat::platform {

CallerStreams caller_streams() { return {std::cout, std::cerr}; }

}  // namespace korvat::platform
