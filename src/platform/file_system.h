#pragma once
// The file operations of the session store, for every path the system can hold: on Windows each
// call takes the extended form ("\\?\C:\...") of the absolute path, so a folder past MAX_PATH
// (260 characters) works as a short one does. The C runtime's directory listing and stat, which
// std::filesystem uses there, stop at MAX_PATH and refuse that form.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"

namespace korvat::platform {

// The form of `path` that the system's file calls take whatever its length: on Windows the
// extended form of its absolute path; elsewhere the path itself. For opening files (an
// std::ifstream, fopen) where the calls below do not reach.
std::filesystem::path system_path(const std::filesystem::path& path);

enum class FileKind { Missing, File, Directory, Other };

struct FileInfo {
  FileKind kind = FileKind::Missing;
  std::uint64_t size = 0;          // of a file
  std::int64_t write_stamp = 0;    // its last change, in the system's own units
};

// Links are followed. A path that does not exist (nor its folder) is Missing, not an error;
// errors are the OS text.
Result<FileInfo> file_info(const std::filesystem::path& path);

struct DirectoryEntry {
  std::filesystem::path name;
  FileKind kind = FileKind::Other;  // links followed; Other when it cannot be read
};
// The entries of a folder but "." and "..", unsorted.
Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& dir);

// Creates the folder with every missing parent; one that exists already is success.
Status make_directories(const std::filesystem::path& dir);
// Renames a file or folder, replacing a file at `to`.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file; false when there was none.
Result<bool> remove_file(const std::filesystem::path& path);
// Removes an empty folder.
Status remove_directory(const std::filesystem::path& dir);

}  // namespace korvat::platform
