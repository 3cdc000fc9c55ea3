#pragma once
// Port numbers typed as text (settings, the local page).
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvat::games::f1 {

// A decimal port 1..65535 (optional leading '+'), white space around it allowed;
// else "Invalid port: {trimmed text}".
Result<std::uint16_t> parse_port(std::string_view text);
// Ports separated by white space, ',', ':' or ';', each kept once in order of first appearance;
// the first bad piece fails the whole list.
Result<std::vector<std::uint16_t>> parse_port_list(std::string_view text);

}  // namespace korvat::games::f1
