#include "web/browser.h"

#include <fmt/format.h>

#include "platform/open_url.h"
#include "runtime/log.h"

namespace korvat::web {

std::string page_address(std::uint16_t port, std::string_view access_token) {
  return fmt::format("http://127.0.0.1:{}/?token={}", port, access_token);
}

Status open_browser(std::uint16_t port, std::string_view access_token) {
  log::info(WEB_LOG_TARGET, "Opening browser at: {}", page_address(port, ""));
  // A launcher that starts and then finds no browser is told the same way as one that cannot
  // start, a little later.
  return platform::open_url(page_address(port, access_token), [](const std::string& why) {
    log::error(WEB_LOG_TARGET, "Failed to open browser: {}", why);
  });
}

}  // namespace korvat::web
