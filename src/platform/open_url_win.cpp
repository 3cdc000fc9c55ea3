#include "platform/open_url.h"

#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/win_text.h"

namespace korvat::platform {

// The shell answers at once whether it could hand the address on, so nothing fails later.
Status open_url(std::string_view url, LateFailure) {
  // Only web addresses go to the shell; anything else could name a program to run. The address
  // is not repeated: it may carry a secret.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return make_error("not a web address");
  const std::wstring wide = to_wide(url);
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors; some of them are system error codes.
  if (rc <= 32) return make_error(fmt::format("failed to open the browser: {}", os_error_text(static_cast<int>(rc))));
  return {};
}

}  // namespace korvat::platform
