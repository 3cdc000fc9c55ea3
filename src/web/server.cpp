/*
 * Serves the local page's requests taken from LocalServer. run_web_server installs a token check
 * that runs before any body is read, then loops on receive until the shutdown token is cancelled.
 * Each request is answered through handle_request. handle_request checks the token again, serves
 * the page for any GET path and sends POST paths to the sign-in, sign-out, update and settings
 * routes. start_web_server binds and starts the server, and aborts the process if it cannot start.
 */
#include "web/server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "recorder/session_types.h"
#include "runtime/log.h"
#include "web/pages.h"
#include "web/settings.h"

namespace korvat::web {
namespace {

// The same text is used by the pre-body check and by handle_request.
constexpr std::string_view UNAUTHORIZED = "Unauthorized: Invalid or missing token parameter";

// The running time depends only on b's length, not on where a mismatch lies. A shorter `a` is
// padded with zeros and a length difference alone sets diff. For example, "ab" against "abc" gives
// diff 1 from the sizes, even though the shared bytes agree.
bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= x ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// Calls `fn(name, value)` for each "&"-separated piece holding "="; stops when it returns true.
template <class Fn>
void for_each_pair(std::string_view text, Fn fn) {
  std::size_t pos = 0;
  while (true) {
    // std::min turns npos into the text's size, so the last piece runs to the end. Empty or
    // "="-less pieces are skipped: "a=1&&b" calls fn only for "a".
    const std::size_t end = std::min(text.find('&', pos), text.size());
    const std::string_view piece = text.substr(pos, end - pos);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      if (fn(piece.substr(0, eq), piece.substr(eq + 1))) return;
    }
    if (end >= text.size()) return;
    pos = end + 1;
  }
}

// Any bad form re-renders the login page with the reason and status 400. A refused sign-in gives
// 401 with the error text. Only a successful sign-in switches to the status page.
WebResponse login_route(WebServerContext& context, const WebRequest& request) {
  const std::string& token = context.auth->access_token();
  auto body = read_request_body(request);
  if (!body) return html_response(render_login_page(token, body.error().message), 400);
  auto email = form_field(*body, "email");
  if (!email) return html_response(render_login_page(token, "Missing email"), 400);
  auto password = form_field(*body, "password");
  if (!password) return html_response(render_login_page(token, "Missing password"), 400);
  // A stop ends a sign-in that waits for the service, so the thread stops within its limit.
  auto signed_in = context.auth->login(*email, *password, korvat_client::API_CALL_TIMEOUTS, context.shutdown);
  if (!signed_in)
    return html_response(render_login_page(token, signed_in.error().to_string()), 401);
  return html_response(
      render_status_page(*context.auth, context.updater, "Successfully authorized agent!"), 200);
}

WebResponse logout_route(WebServerContext& context) {
  // The token for the login page is read after logout returns.
  context.auth->logout();
  return html_response(render_login_page(context.auth->access_token(), "You have been signed out."),
                       200);
}

WebResponse update_route(WebServerContext& context) {
  // A failed launch is logged and shown on the status page with status 500.
  if (auto started = context.updater.launch(); !started) {
    log::error(SERVER_LOG_TARGET, "{}", started.error().message);
    return html_response(
        render_status_page(*context.auth, context.updater, "Failed to start the installer"), 500);
  }
  return html_response(render_status_page(*context.auth, context.updater, "Installer started"), 200);
}

}  // namespace

// Only the first "token" pair decides: in "?a=1&token=x&token=y" only x is compared. A target with
// no query, or no token pair, fails.
bool has_access_token(std::string_view target, std::string_view access_token) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return false;
  bool matches = false;
  for_each_pair(target.substr(question + 1), [&](std::string_view name, std::string_view value) {
    if (name != "token") return false;
    matches = constant_time_equal(value, access_token);
    return true;
  });
  return matches;
}

Result<std::string> read_request_body(const WebRequest& request) {
  // The server has already answered any "Expect: 100-continue" (once the token passed) and read
  // the whole body (by its length or its chunks); a failed read never reaches this thread.
  return recorder::to_valid_utf8(request.body);
}

// The first field named `name` is decoded: "+" becomes a space and "%" with two hex digits becomes
// that byte. A "%" not followed by two hex digits is kept literally. For example "a%2Bb+c" gives
// "a+b c". An absent field gives nullopt.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  std::optional<std::string> found;
  for_each_pair(body, [&](std::string_view field, std::string_view value) {
    if (field != name) return false;
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '+') {
        bytes.push_back(' ');
      } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
                 hex_value(value[i + 2]) >= 0) {
        bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
        i += 2;
      } else {
        bytes.push_back(c);
      }
    }
    found = recorder::to_valid_utf8(bytes);
    return true;
  });
  return found;
}

WebResponse text_response(std::string text, int status) {
  return WebResponse{status, "text/plain; charset=UTF-8", std::move(text)};
}

WebResponse html_response(std::string page, int status) {
  return WebResponse{status, "text/html; charset=utf-8", std::move(page)};
}

WebResponse handle_request(WebServerContext& context, const WebRequest& request) {
  // Every path and method requires the token, GET included; any GET path serves the page that fits
  // the sign-in state.
  if (!has_access_token(request.target, context.auth->access_token()))
    return text_response(std::string(UNAUTHORIZED), 401);
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "GET") {
    const std::string page = context.auth->is_authorized()
                                 ? render_status_page(*context.auth, context.updater)
                                 : render_login_page(context.auth->access_token());
    return html_response(page, 200);
  }
  if (request.method == "POST") {
    if (path == "/login") return login_route(context, request);
    if (path == "/logout") return logout_route(context);
    if (path == "/update") return update_route(context);
    if (path == "/settings/game")
      return handle_settings_post(request, *context.game_control, set_game_enabled);
    if (path == "/settings/f1-port")
      return handle_settings_post(request, *context.game_control, set_f1_port);
    if (path == "/settings/f1-forward")
      return handle_settings_post(request, *context.game_control, set_f1_forward_ports);
  }
  // Methods other than GET and POST, and unknown POST paths, end here.
  return text_response("Not Found", 404);
}

void run_web_server(WebServerContext context) {
  // The token is checked on the server's own thread, before a body is read.
  context.server->set_request_check([auth = context.auth](const WebRequest& head) -> std::optional<WebResponse> {
    if (has_access_token(head.target, auth->access_token())) return std::nullopt;
    return text_response(std::string(UNAUTHORIZED), 401);
  });
  // Woken by the cancellation itself, the wait needs no time limit.
  context.server->wake_on_cancel(context.shutdown);
  while (true) {
    // Checked before each wait, so a cancellation that comes while a request is being handled ends
    // the loop without another wait.
    if (context.shutdown.is_cancelled()) break;
    ReceiveResult next = context.server->receive(std::nullopt);
    if (next.status == ReceiveStatus::Failed) {
      log::error(SERVER_LOG_TARGET, "Web server receive error: {}", next.error);
      continue;
    }
    // A return without a request leads back to the cancellation check.
    if (next.status == ReceiveStatus::TimedOut) continue;
    next.request->respond(handle_request(context, next.request->request()));
  }
  log::info(SERVER_LOG_TARGET, "Web server stopped");
  // Released on this thread. If this is the last owner, the destructor writes the answers already
  // given and answers waiting requests with 503.
  context.server.reset();
}

Result<std::unique_ptr<LocalServer>> start_web_server(std::uint16_t port) {
  auto server = LocalServer::bind(port);
  if (!server) {
    log::error(SERVER_LOG_TARGET, "Failed to start web server: {}", server.error().message);
    return server.take_error();
  }
  // A failure to bind is returned to the caller, but a failure to start ends the process after
  // printing the reason to stderr.
  if (auto started = (*server)->start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    std::fflush(stderr);
    std::abort();
  }
  // The logged URL ends at "token=" and leaves the token out.
  log::debug(SERVER_LOG_TARGET, "Korvat Web Access URL: {}",
             fmt::format("http://127.0.0.1:{}/?token=", (*server)->port()));
  return server;
}

}  // namespace korvat::web
