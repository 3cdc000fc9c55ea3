/*
 * Maps Windows error codes to fixed English message texts through one switch. Any code it does not
 * list gets an empty view. The error_text functions of both registry builds call it, and each
 * supplies its own fallback for that empty case.
 */
#include "platform/registry_messages.h"

#include "platform/registry.h"

namespace korvat::platform::registry {

std::string_view message_of(int code) {
  const char* text;
  switch (code) {
    case ERROR_SUCCESS: text = "The operation completed successfully."; break;
    case ERROR_FILE_NOT_FOUND: text = "The system cannot find the file specified."; break;
    case ERROR_PATH_NOT_FOUND: text = "The system cannot find the path specified."; break;
    case ERROR_ACCESS_DENIED: text = "Access is denied."; break;
    case ERROR_INVALID_HANDLE: text = "The handle is invalid."; break;
    // Several bare numbers here are what windows_code in the POSIX hive returns: 8, 19, 112, 206,
    // 31 and 1117. These cover errno values for memory, write protection, disk space, name length,
    // generic failure and I/O.
    case 8: text = "Not enough memory resources are available to process this command."; break;
    case 15: text = "The system cannot find the drive specified."; break;
    case 19: text = "The media is write protected."; break;
    case 31: text = "A device attached to the system is not functioning."; break;
    case 53: text = "The network path was not found."; break;
    case 67: text = "The network name cannot be found."; break;
    case ERROR_INVALID_PARAMETER: text = "The parameter is incorrect."; break;
    case 112: text = "There is not enough space on the disk."; break;
    case 206: text = "The filename or extension is too long."; break;
    case ERROR_BAD_FILE_TYPE: text = "The file type being saved or retrieved has been blocked."; break;
    case ERROR_MORE_DATA: text = "More data is available."; break;
    case ERROR_REGISTRY_CORRUPT:
      text = "The registry is corrupted. The structure of one of the files containing registry "
             "data is corrupted, or the system's memory image of the file is corrupted, or the "
             "file could not be recovered because the alternate copy or log was absent or "
             "corrupted.";
      break;
    case 1117: text = "The request could not be performed because of an I/O device error."; break;
    default: text = ""; break;
  }
  // Every text is a string literal, so the returned view stays valid for the whole program.
  return text;
}

}  // namespace korvat::platform::registry
