#pragma once
// The two local pages: login while signed out, status while signed in.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvat_client/auth.h"
#include "web/updater_access.h"

namespace korvat::web {

extern const std::string_view LOGIN_PAGE_TEMPLATE;
extern const std::string_view STATUS_PAGE_TEMPLATE;

// "&", "<", ">", '"' and "'" as entities.
std::string escape_html(std::string_view text);

// Replaces every "{{NAME}}" of the given names in one pass: inserted text is never scanned for
// placeholders again; unknown placeholders stay as written.
std::string fill_template(std::string_view page,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> values);

std::string render_login_page(std::string_view access_token,
                              std::optional<std::string_view> message = std::nullopt);
// Reads the game switches, the server URL, the F1 settings and the installer state afresh.
std::string render_status_page(const korvat_client::AuthState& auth, const UpdaterAccess& updater,
                               std::optional<std::string_view> message = std::nullopt);

}  // namespace korvat::web
