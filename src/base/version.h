#pragma once

namespace korvat {

// Sent with every request to the service and compared with the newest release.
inline constexpr const char* AGENT_VERSION = "1.8.0";

}  // namespace korvat
