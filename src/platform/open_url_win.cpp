#include "platform/open_url.h"

#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/win_text.h"

namespace korvat::platform {

Status open_url(std::string_view url) {
  // Only web addresses go to the shell; anything else could name a program to run.
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return make_error(fmt::format("not a web address: {}", url));
  const std::wstring wide = to_wide(url);
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors; some of them are system error codes.
  if (rc <= 32) return make_error(fmt::format("failed to open the browser: {}", os_error_text(static_cast<int>(rc))));
  return {};
}

}  // namespace korvat::platform
