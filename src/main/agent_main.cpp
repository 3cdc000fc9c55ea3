#include "main/agent_main.h"

#include <cstdio>

namespace korvat {

int agent_main(int, char**) {
  std::puts("korvat-agent 1.8.0");
  return 0;
}

}  // namespace korvat
