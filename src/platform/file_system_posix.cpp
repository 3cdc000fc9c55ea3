/*
 * POSIX implementation of the store's file calls. Each call is a thin wrapper around one system
 * call (stat, opendir and readdir, mkdir, rename, unlink, rmdir) and turns errno into the OS error
 * text. Paths are passed as they are, since system_path returns its input unchanged.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace korvat::platform {

namespace {

Error os_error(int code) { return make_error(os_error_text(code)); }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::File;
  if (S_ISDIR(mode)) return FileKind::Directory;
  return FileKind::Other;
}

}  // namespace

std::filesystem::path system_path(const std::filesystem::path& path) { return path; }

Result<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means a component of the path is a file, so the path cannot exist and counts as
    // Missing.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return os_error(errno);
  }
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since the epoch: a change at 5 s and 250 ns gives 5'000'000'250.
  info.write_stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return os_error(errno);
  std::vector<DirectoryEntry> out;
  for (;;) {
    // errno is zeroed before readdir because a null return means both the end of the listing and a
    // failure, and only errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry{std::filesystem::path(std::string(name)), FileKind::Other};
    // The entry's own type saves a stat for plain files and folders; a link is followed.
    if (e->d_type == DT_REG) {
      entry.kind = FileKind::File;
    } else if (e->d_type == DT_DIR) {
      entry.kind = FileKind::Directory;
    } else {
      struct stat st {};
      // Flag 0 makes fstatat follow links; a dangling link, or a failed stat, leaves the entry as
      // Other.
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) entry.kind = kind_of(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return os_error(code);
  return out;
}

Status make_directories(const std::filesystem::path& dir) {
  struct stat st {};
  // An existing entry that is not a folder gives ENOTDIR rather than success.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status{} : os_error(ENOTDIR);
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto made = make_directories(parent); !made) return made;
  // EEXIST is accepted because another process may create the folder between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

Result<bool> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return os_error(errno);
}

Status remove_directory(const std::filesystem::path& dir) {
  if (::rmdir(dir.c_str()) != 0) return os_error(errno);
  return {};
}

}  // namespace korvat::platform
