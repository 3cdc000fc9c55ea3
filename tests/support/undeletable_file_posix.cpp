#include "support/undeletable_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korvat::testing {
namespace {

// The immutable flag: not even root can delete the file. Setting it takes root and a file system
// that keeps the flag; elsewhere the file is not held.
bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

UndeletableFile::UndeletableFile(std::filesystem::path path) : path_(std::move(path)) {
  held_ = set_immutable(path_, true);
}

void UndeletableFile::release() {
  if (held_) (void)set_immutable(path_, false);
  held_ = false;
}

}  // namespace korvat::testing
