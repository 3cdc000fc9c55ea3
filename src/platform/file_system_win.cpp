/*
 * Windows implementation of the store's file calls. system_path turns each path into the extended
 * form of its absolute path, and every public call hands that form to a Win32 function, so folders
 * past MAX_PATH work. file_info reads the attributes and opens a handle only for a reparse point,
 * to report what the link names; list_directory resolves reparse points through file_info. Missing
 * paths become Missing or false as the header says, and other failures carry the system's error
 * text.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/os_error.h"

namespace korvat::platform {

namespace {

Error last_error() { return make_error(os_error_text(last_os_error())); }

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Joins FILETIME's halves into one count of 100 ns ticks: high 1 and low 0 give 4294967296.
std::int64_t stamp_of(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// A link or junction is read through to what it names.
Result<FileInfo> info_through_link(const std::wstring& path) {
  // Access 0 reads only metadata, and backup semantics lets a folder be opened; because
  // FILE_FLAG_OPEN_REPARSE_POINT is absent, the link is followed.
  HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (is_missing(::GetLastError())) return FileInfo{};
    return last_error();
  }
  BY_HANDLE_FILE_INFORMATION data{};
  const BOOL ok = ::GetFileInformationByHandle(h, &data);
  // The error is captured before CloseHandle, which could overwrite it.
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return make_error(os_error_text(static_cast<int>(code)));
  FileInfo info;
  info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::File;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.write_stamp = stamp_of(data.ftLastWriteTime);
  return info;
}

FileKind kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::File;
}

std::wstring full_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  const DWORD n = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  // If the length cannot be obtained, the path is returned unchanged, even if it is relative.
  if (n == 0) return text;
  std::wstring full(n, L'\0');
  const DWORD written = ::GetFullPathNameW(text.c_str(), n, full.data(), nullptr);
  // written >= n means the path grew between the two calls and no longer fits, so the input is
  // used instead.
  if (written == 0 || written >= n) return text;
  full.resize(written);
  return full;
}

}  // namespace

std::filesystem::path system_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  // Paths that are already extended (\\?\) or device (\\.\) paths, and the empty path, pass
  // through unchanged.
  if (text.empty() || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return path;
  const std::wstring full = full_path(path);
  // A share path \\server\share\x becomes \\?\UNC\server\share\x by replacing its two leading
  // backslashes.
  if (full.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + full.substr(2));
  return std::filesystem::path(L"\\\\?\\" + full);
}

Result<FileInfo> file_info(const std::filesystem::path& path) {
  const std::wstring target = system_path(path).native();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data)) {
    if (is_missing(::GetLastError())) return FileInfo{};
    return last_error();
  }
  // The attributes describe the link itself, so a reparse point is opened to read what it names.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return info_through_link(target);
  FileInfo info;
  info.kind = kind_of(data.dwFileAttributes);
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.write_stamp = stamp_of(data.ftLastWriteTime);
  return info;
}

Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& dir) {
  std::wstring pattern = system_path(dir).native();
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirectoryEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;  // nothing in it, not even "."
    return last_error();
  }
  do {
    const std::wstring name = data.cFileName;
    // continue in a do-while still runs the FindNextFileW condition, so skipping "." and ".." does
    // not end the loop.
    if (name == L"." || name == L"..") continue;
    DirectoryEntry entry{std::filesystem::path(name), kind_of(data.dwFileAttributes)};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      auto linked = file_info(dir / entry.name);
      // A link whose target is missing or unreadable is Other, as the header promises.
      entry.kind = linked && linked->kind != FileKind::Missing ? linked->kind : FileKind::Other;
    }
    out.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  const DWORD code = ::GetLastError();
  ::FindClose(find);
  // The loop ends when FindNextFileW fails, and only ERROR_NO_MORE_FILES means the listing is
  // complete.
  if (code != ERROR_NO_MORE_FILES) return make_error(os_error_text(static_cast<int>(code)));
  return out;
}

// CreateDirectoryW is asked for each missing folder, so the error is the system's own (the C
// runtime's mkdir turns a drive that is not there into a name too long). A root (a drive, a share)
// is never created: the folder below it says why it cannot be made.
Status make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return make_error(os_error_text(ERROR_PATH_NOT_FOUND));  // what the system says to ""
  std::vector<std::filesystem::path> missing;  // deepest first
  // The walk starts from the absolute path so that parent_path climbs to the real root instead of
  // stopping at a relative path's first name.
  for (std::filesystem::path at(full_path(dir)); !at.empty();) {
    const DWORD attributes = ::GetFileAttributesW(system_path(at).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // A file by the folder's own name; one further up fails the folder below it.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && missing.empty())
        return make_error(os_error_text(ERROR_ALREADY_EXISTS));
      break;
    }
    if (at == at.root_path()) break;
    missing.push_back(at);
    std::filesystem::path parent = at.parent_path();
    // The parent of a root is the root itself, so this stops the climb there.
    if (parent == at) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(system_path(*it).c_str(), nullptr) != 0) continue;
    const DWORD error = ::GetLastError();
    // Made meanwhile by someone else, or named twice ("a\b\" and "a\b").
    if (error == ERROR_ALREADY_EXISTS) {
      const DWORD attributes = ::GetFileAttributesW(system_path(*it).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    }
    return make_error(os_error_text(static_cast<int>(error)));
  }
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return last_error();
  return {};
}

Result<bool> remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(system_path(path).c_str())) return true;
  // A missing file, or a missing folder above it, gives false rather than an error.
  if (is_missing(::GetLastError())) return false;
  return last_error();
}

Status remove_directory(const std::filesystem::path& dir) {
  // RemoveDirectoryW fails on a folder that still has entries.
  if (!::RemoveDirectoryW(system_path(dir).c_str())) return last_error();
  return {};
}

}  // namespace korvat::platform
