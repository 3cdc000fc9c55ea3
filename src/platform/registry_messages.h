#pragma once
// Windows' own English texts of the system error codes the registry calls give, so both builds
// (and every system language) log a registry failure in the same words.
#include <string_view>

namespace korvat::platform::registry {

// Empty for a code without a text here.
std::string_view message_of(int code);

}  // namespace korvat::platform::registry
