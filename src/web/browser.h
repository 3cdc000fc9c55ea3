#pragma once
// Opening the local page in the user's default browser.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvat::web {

inline constexpr std::string_view WEB_LOG_TARGET = "korvat_agent::web";

// "http://127.0.0.1:{port}/?token={access_token}"
std::string page_address(std::uint16_t port, std::string_view access_token);

// Logs the address without the token and hands the full address to the default URL handler;
// the error says why no handler could be started. A handler that starts and then fails is
// logged as the callers log an error. The port is not checked.
Status open_browser(std::uint16_t port, std::string_view access_token);

}  // namespace korvat::web
