#pragma once
// The local web server's thread: the access-token check, the routes and the answers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "games/control.h"
#include "korvat_client/auth.h"
#include "runtime/shutdown_token.h"
#include "web/local_server.h"
#include "web/updater_access.h"

namespace korvat::web {

inline constexpr std::string_view SERVER_LOG_TARGET = "korvat_agent::web::server";

// Owned by the thread `web_server` for its whole life.
struct WebServerContext {
  std::unique_ptr<LocalServer> server;
  std::shared_ptr<korvat_client::AuthState> auth;
  std::shared_ptr<games::GameControl> game_control;
  UpdaterAccess updater;
  ShutdownToken shutdown;
};

// Binds 127.0.0.1:{port} (0: any free port), starts the accept thread and logs the page's
// address without the token. A bind failure is logged "Failed to start web server: {}" and
// returned; a failure to start the accept thread ends the process.
Result<std::unique_ptr<LocalServer>> start_web_server(std::uint16_t port);

// The body of the thread `web_server`; returns once the root token is cancelled.
void run_web_server(WebServerContext context);

// One request: the token check, then the routes.
WebResponse handle_request(WebServerContext& context, const WebRequest& request);

// Whether the first query piece named `token` carries exactly `access_token` (compared in
// constant time, nothing decoded).
bool has_access_token(std::string_view target, std::string_view access_token);

// The body as text (invalid UTF-8 as U+FFFD), or "Failed to read request body: {}".
Result<std::string> read_request_body(const WebRequest& request);
// The decoded value of the first form field of that name.
std::optional<std::string> form_field(std::string_view body, std::string_view name);

WebResponse text_response(std::string text, int status);
WebResponse html_response(std::string page, int status);

}  // namespace korvat::web
