/*
 * POSIX side of DurableFile. create opens a descriptor to the temporary file, write fills it, and
 * sync and commit fsync it. commit then closes it, renames it over the target and fsyncs the
 * parent folder ("." for a bare name), so that the new name survives a crash. The Handle owns the
 * descriptor, and any call after commit finds no handle.
 */
#include "platform/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace korvat::platform {

struct DurableFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

void DurableFile::HandleDeleter::operator()(Handle* handle) const noexcept { delete handle; }

namespace {
Error os_error(int code) { return make_error(os_error_text(code)); }
}  // namespace

Result<DurableFile> DurableFile::create(std::filesystem::path target) {
  DurableFile file;
  file.temp_ = target;
  file.temp_ += std::string(DURABLE_TEMP_SUFFIX);
  file.target_ = std::move(target);
  // O_TRUNC drops the bytes of an earlier interrupted attempt, and 0644 is further narrowed by the
  // umask.
  int fd = ::open(file.temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  file.handle_.reset(new Handle);
  file.handle_->fd = fd;
  return file;
}

Status DurableFile::write(std::span<const std::uint8_t> bytes) {
  if (!handle_) return make_error("file already closed");
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  // ::write may take fewer bytes than asked, so the loop resumes after the last byte written; a
  // call cut short by a signal is retried.
  while (left > 0) {
    ssize_t n = ::write(handle_->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Status DurableFile::sync() {
  if (!handle_) return make_error("file already closed");
  if (::fsync(handle_->fd) != 0) return os_error(errno);
  return {};
}

Status DurableFile::commit(std::chrono::milliseconds) {
  if (!handle_) return make_error("file already closed");
  if (::fsync(handle_->fd) != 0) return os_error(errno);
  int fd = handle_->fd;
  // The fd is cleared before close so that the Handle's destructor never closes it a second time,
  // even when close fails.
  handle_->fd = -1;
  if (::close(fd) != 0) {
    int code = errno;
    handle_.reset();
    ::unlink(temp_.c_str());
    return os_error(code);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int code = errno;
    handle_.reset();
    ::unlink(temp_.c_str());
    return os_error(code);
  }
  handle_.reset();
  in_place_ = true;
  return sync_directory(target_.parent_path().empty() ? std::filesystem::path(".")
                                                      : target_.parent_path());
}

Status sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  // Some file systems cannot fsync a folder and answer EINVAL, which is not treated as a failure.
  if (rc != 0 && code != EINVAL) return os_error(code);
  return {};
}

}  // namespace korvat::platform
