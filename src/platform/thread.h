#pragma once
#include <string>
#include <string_view>

namespace korvat::platform {

// Below-normal priority for the calling thread; false when it could not be set.
bool set_current_thread_below_normal();
// SwitchToThread.
void yield_current_thread();
// The full name the log shows; the kernel name is truncated where the system limits it.
void set_current_thread_name(std::string_view name);
// Empty when the thread was given no name.
const std::string& current_thread_name();

}  // namespace korvat::platform
