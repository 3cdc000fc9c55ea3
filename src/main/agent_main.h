#pragma once

namespace korvat {

// The whole run of korvat-agent; returns the process exit code.
int agent_main(int argc, char** argv);

}  // namespace korvat
