#include "platform/shared_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/os_error.h"

namespace korvat::platform {
namespace {

Error errno_error(int code) { return make_error(os_error_text(code)); }

// O_NONBLOCK keeps a FIFO or device from stalling the open; regular files ignore it for reads.
int open_regular(const std::filesystem::path& path, int access, int& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<SharedFile> SharedFile::open_for_reading(const std::filesystem::path& path) {
  int error = 0;
  int fd = open_regular(path, O_RDONLY, error);
  if (fd < 0) return errno_error(error);
  return SharedFile(fd);
}

SharedFile::SharedFile(SharedFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SharedFile::~SharedFile() { close(); }

void SharedFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<std::size_t> SharedFile::read(void* buffer, std::size_t size) {
  if (handle_ < 0) return errno_error(EBADF);
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error(errno);
  }
}

Result<std::uint64_t> SharedFile::length() const {
  if (handle_ < 0) return errno_error(EBADF);
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

void prepare_file_checks() {
  // A lease holder is told of a conflicting open by SIGIO, whose default action ends the
  // process. The check gives its lease back at once, so the notice is of no use to it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGIO, &ignore, nullptr);
}

bool is_file_openable_now(const std::filesystem::path& path) {
  static std::once_flag prepared;
  std::call_once(prepared, prepare_file_checks);
  int error = 0;
  int fd = open_regular(path, O_RDONLY, error);
  if (fd < 0) return false;
  // A read lease is refused while any descriptor has the file open for writing, which is what a
  // sharing violation tells on Windows. Where leases are not permitted, the open alone decides.
  bool held_for_writing = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    held_for_writing = true;
  }
  ::close(fd);
  if (held_for_writing) return false;
  fd = open_regular(path, O_RDWR, error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Status write_file_flushed(const std::filesystem::path& path, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error(errno);
  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return errno_error(error);
  return {};
}

}  // namespace korvat::platform
