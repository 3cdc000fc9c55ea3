// The local page's sign-in and sign-out of AuthState.
#include <fmt/format.h>

#include "base/text.h"
#include "config/settings.h"
#include "korvat_client/auth.h"
#include "korvat_client/client.h"
#include "korvat_client/json_body.h"
#include "runtime/log.h"

namespace korvat::korvat_client {

namespace {

ApiResult<void> sign_in(AuthState& auth, std::string_view email, std::string_view password,
                        const HttpTimeouts& timeouts, const std::optional<ShutdownToken>& stop) {
  const std::string base_url = auth.current_server_url();

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = join_url(base_url, LOGIN_PATH);
  request.timeouts = timeouts;
  request.stop = stop;
  request.add_header("Content-Type", std::string(JSON_CONTENT_TYPE));
  request.body = write_json_text_object({{"email", email}, {"password", password}});
  auto answer = send_request(request);
  if (!answer) return ApiError::network(answer.take_error().message);
  auto checked = check_response(std::move(*answer));
  if (!checked) return checked.take_error();
  auto record = parse_login_response(*checked);
  if (!record) return ApiError::data(record.take_error().message);
  const std::string new_token = std::move(record->token);

  if (auto authorized = authorize_agent_token(base_url, new_token, new_token, timeouts, stop);
      !authorized)
    return authorized.take_error();

  // The token used before is authorized by the new one too; whether that works does not matter.
  const std::optional<std::string> old_token = auth.stored_token();
  if (old_token && *old_token != new_token && !is_blank(*old_token))
    (void)authorize_agent_token(base_url, new_token, *old_token, timeouts, stop);

  auto status = check_agent_status(base_url, new_token, timeouts, stop);
  // A check the stop cut short fails the sign-in: its answer says it failed, so nothing is kept.
  if (!status && stop && stop->is_cancelled()) return status.take_error();
  if (!status) {
    log::warn(AUTH_LOG_TARGET, "Failed to check agent status after authorization: {}", status.error());
  } else if (*status) {
    log::info(AUTH_LOG_TARGET, "Agent token verified successfully after authorization");
  } else {
    log::warn(AUTH_LOG_TARGET, "Agent token status check returned false after authorization");
    return ApiError::server("Token authorization check failed on server");
  }

  if (auto stored = config::store_registration_token(new_token); !stored)
    log::error(AUTH_LOG_TARGET, "Failed to save token to registry: {}", stored.error().message);
  auth.set_stored_token(new_token);
  auth.set_authorized(true);
  log::info(AUTH_LOG_TARGET, "Agent successfully authorized for user");
  return {};
}

}  // namespace

ApiResult<void> AuthState::login(std::string_view email, std::string_view password,
                                 const HttpTimeouts& timeouts, const std::optional<ShutdownToken>& stop) {
  auto signed_in = sign_in(*this, email, password, timeouts, stop);
  // An answer outside 2xx was logged when it was read; a service that could not be reached, or
  // never answered, and an answer that makes no sense would otherwise leave no trace.
  if (!signed_in && (signed_in.error().kind() == ApiError::Kind::Network ||
                     signed_in.error().kind() == ApiError::Kind::Data))
    log::error(AUTH_LOG_TARGET, "Sign-in failed: {}", signed_in.error());
  return signed_in;
}

void AuthState::logout() {
  std::lock_guard lock(recheck_mutex_);
  if (auto deleted = config::delete_registry_value(config::AGENT_KEY, config::REGISTRATION_TOKEN_VALUE);
      !deleted)
    log::error(AUTH_LOG_TARGET, "Failed to clear token from registry: {}", deleted.error().message);
  set_stored_token(std::nullopt);
  set_authorized(false);
  log::info(AUTH_LOG_TARGET, "Agent switched to unauthorized state");
}

}  // namespace korvat::korvat_client
