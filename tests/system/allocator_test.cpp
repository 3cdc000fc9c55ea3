// The running agent allocates with mimalloc, not the C library's allocator.
#include <gtest/gtest.h>

#include "support/agent_run.h"
#include "fixtures/mock_service.h"

namespace korvat::testing {
namespace {

using namespace std::chrono_literals;

TEST(KorvatAgent, RunsOnMimallocAsItsProcessAllocator) {
#ifdef KORVAT_SANITIZED
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  AgentHome home;
  MockService service;
  AgentOptions options = AgentOptions::at(service.base_url());
  // MIMALLOC_VERBOSE=1 asks mimalloc to report on stderr, so its init line can be checked after
  // the run.
  options.env["MIMALLOC_VERBOSE"] = "1";
  AgentRun agent(home, options);
  // Once this line is logged the agent has started up, so the libraries it loaded are mapped.
  ASSERT_TRUE(agent.wait_for_log("Waiting for iRacing..."));
  // Read before stop(), while the pid still names the running agent.
  const std::string maps = read_text_file("/proc/" + std::to_string(agent.pid()) + "/maps");
  EXPECT_NE(maps.find("libmimalloc"), std::string::npos) << maps;
  ASSERT_TRUE(agent.stop().has_value());
  EXPECT_NE(agent.stderr_text().find("mimalloc: process init"), std::string::npos)
      << agent.stderr_text();
}

}  // namespace
}  // namespace korvat::testing
