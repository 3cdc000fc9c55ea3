#pragma once
// A drive letter that names no drive, for folders that cannot be made (Windows side only).
#include <windows.h>

#include <string>

namespace korvat::testing {

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// "Q:", or the next letter up that names no drive; empty when every one does.
inline std::string missing_drive() {
  const DWORD drives = ::GetLogicalDrives();
  for (char letter = 'Q'; letter <= 'Z'; ++letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) return std::string(1, letter) + ":";
  }
  return {};
}

// The system's error for a folder on such a drive: Windows finds no path there, Wine no file.
inline DWORD missing_drive_error() { return running_under_wine() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND; }

}  // namespace korvat::testing
