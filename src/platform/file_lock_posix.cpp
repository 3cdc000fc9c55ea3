/*
 * POSIX FileLock. acquire creates the parent folders and the file, then takes a non-blocking
 * exclusive flock on a descriptor that the Handle owns. The lock lasts until that Handle is
 * destroyed, whether by release, by move-assignment or by the FileLock's destructor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os_error.h"

namespace korvat::platform {

struct FileLock::Handle {
  int fd = -1;
  ~Handle() {
    // Closing the only descriptor of the open file description drops the flock.
    if (fd >= 0) ::close(fd);
  }
};

FileLock::FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

FileLock FileLock::acquire(const std::filesystem::path& path) {
  FileLock lock;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      lock.error_ = os_error_text(ec.value());
      return lock;
    }
  }
  auto handle = std::make_unique<Handle>();
  // O_CREAT without O_TRUNC, so an existing lock file keeps its content; 0600 limits the file to
  // its owner.
  handle->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (handle->fd < 0) {
    lock.error_ = os_error_text(errno);
    return lock;
  }
  int rc;
  do {
    rc = ::flock(handle->fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK means another descriptor holds the lock, giving HeldByOther with no error text;
    // any other error leaves the outcome Failed.
    if (errno == EWOULDBLOCK) {
      lock.outcome_ = Outcome::HeldByOther;
    } else {
      lock.error_ = os_error_text(errno);
    }
    return lock;
  }
  lock.outcome_ = Outcome::Locked;
  lock.handle_ = std::move(handle);
  return lock;
}

void FileLock::release() { handle_.reset(); }

}  // namespace korvat::platform
