// The Makefile's build targets, run by make with a cmake on PATH that only records its calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvat {
namespace {

namespace fs = std::filesystem;

struct MakeRun {
  testing::TempDir dir;
  fs::path build = dir / "b";
  fs::path calls = dir / "cmake-calls";
  testing::ScopedEnv env;

  MakeRun() {
    fs::create_directories(dir / "bin");
    { std::ofstream(dir / "bin/cmake") << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n"; }
    ::chmod((dir / "bin/cmake").c_str(), 0755);
    const char* path = std::getenv("PATH");
    env.set("PATH", (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    // A make above this test (`make test CMAKE_FLAGS=...`) hands its variables down this way.
    for (const char* name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "CMAKE_FLAGS"}) env.set(name, std::nullopt);
  }

  // A folder configured before, with the tests on or off.
  void configured(bool tests) {
    fs::create_directories(build);
    std::ofstream(build / "build.ninja") << "";
    std::ofstream(build / "CMakeCache.txt") << "KORVAT_BUILD_TESTS:BOOL=" << (tests ? "ON" : "OFF") << "\n";
  }

  // The cmake calls of `make target`, one a line; the setup targets are taken as done.
  std::string run(const std::string& target, const std::string& flags) {
    auto r = testing::run_process({"make", "-s", "-C", testing::source_dir().string(), "-o", "setup", "-o",
                                   "setup-test", target, "BUILD=" + build.string(), "JOBS=1",
                                   "CMAKE_FLAGS=" + flags});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(calls);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Flags given reach the configure step every time; without them a configured folder is only built.
TEST(MakeTargets, FlagsReachTheConfigureStepWheneverTheyAreGiven) {
  enum class Folder { None, WithoutTests, WithTests };
  struct Case {
    const char* target;
    Folder folder;
    const char* flags;
    const char* configure;  // the configure call's arguments after "-S . -B <build>", or nullptr
  } cases[] = {
      {"build", Folder::None, "", " -G Ninja -DKORVAT_BUILD_TESTS=OFF -DKORVAT_BUILD_BENCH=OFF"},
      {"build", Folder::None, "-DKORVAT_WERROR=ON",
       " -G Ninja -DKORVAT_BUILD_TESTS=OFF -DKORVAT_BUILD_BENCH=OFF -DKORVAT_WERROR=ON"},
      {"build", Folder::WithTests, "", nullptr},
      {"build", Folder::WithTests, "-DKORVAT_WERROR=ON", " -DKORVAT_WERROR=ON"},
      {"build-tests", Folder::None, "", " -G Ninja -DKORVAT_BUILD_TESTS=ON -DKORVAT_BUILD_BENCH=ON"},
      {"build-tests", Folder::WithoutTests, "-DKORVAT_WERROR=ON",
       " -G Ninja -DKORVAT_BUILD_TESTS=ON -DKORVAT_BUILD_BENCH=ON -DKORVAT_WERROR=ON"},
      {"build-tests", Folder::WithTests, "", nullptr},
      {"build-tests", Folder::WithTests, "-DKORVAT_WERROR=ON -DKORVAT_SANITIZE=OFF",
       " -DKORVAT_WERROR=ON -DKORVAT_SANITIZE=OFF"},
  };
  for (const Case& c : cases) {
    MakeRun make;
    if (c.folder != Folder::None) make.configured(c.folder == Folder::WithTests);
    const std::string b = make.build.string();
    std::string expected = c.configure ? "-S . -B " + b + c.configure + "\n" : "";
    expected += "--build " + b + " -j 1" + (c.target == std::string("build") ? " --target korvat-agent" : "") + "\n";
    EXPECT_EQ(make.run(c.target, c.flags), expected)
        << c.target << " folder " << static_cast<int>(c.folder) << " flags '" << c.flags << "'";
  }
}

}  // namespace
}  // namespace korvat
