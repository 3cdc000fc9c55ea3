#include "platform/shared_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvat::platform {
namespace {

// A copy or sync tool that opens the file for writing again and again, in a process of its own:
// every open that meets the check's lease makes the system signal the checking process.
TEST(SharedFile, OpenableCheckSurvivesAWriterOpeningTheFileInALoop) {
  testing::TempDir dir;
  const auto path = dir / "f.ibt";
  std::ofstream(path) << "data";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const pid_t checker = ::getpid();
        const pid_t writer = ::fork();
        if (writer == 0) {
          // Ends with the checker whatever ends it, so no writer outlives the test.
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          if (::getppid() != checker) ::_exit(0);
          for (;;) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
          }
        }
        int openable = 0;
        for (int i = 0; i < 20'000; ++i) openable += is_file_openable_now(path) ? 1 : 0;
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        // The child runs the test anew with a folder of its own, and exit() skips its destructor.
        std::filesystem::remove_all(dir.path());
        std::exit(openable >= 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvat::platform
