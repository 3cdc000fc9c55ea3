#pragma once

namespace korvat {

inline constexpr const char* AGENT_VERSION = "1.8.0";

// The whole run of korvat-agent; returns the process exit code.
int agent_main(int argc, char** argv);

}  // namespace korvat
