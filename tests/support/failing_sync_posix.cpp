#include "support/failing_sync.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace korvat::testing {
namespace {

// The folder is known by its device and inode, so any path to it counts.
std::atomic<bool> g_armed{false};
std::atomic<dev_t> g_dev{0};
std::atomic<ino_t> g_ino{0};
std::atomic<int> g_first{0};
std::atomic<int> g_seen{0};
std::atomic<int> g_failed{0};

}  // namespace

FailingFolderSync::FailingFolderSync(const std::filesystem::path& dir, int first) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  g_dev = st.st_dev;
  g_ino = st.st_ino;
  g_first = first;
  g_seen = 0;
  g_failed = 0;
  g_armed = true;
  armed_ = true;
}

FailingFolderSync::~FailingFolderSync() {
  if (armed_) g_armed = false;
}

int FailingFolderSync::failed() const { return g_failed.load(); }

}  // namespace korvat::testing

// Takes the place of the C library's fsync in the test programs: the code under test calls the
// real system call through it, except for the folder armed above.
extern "C" int fsync(int fd) {
  using namespace korvat::testing;
  if (g_armed.load()) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == g_dev.load() &&
        st.st_ino == g_ino.load() && ++g_seen >= g_first.load()) {
      ++g_failed;
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
