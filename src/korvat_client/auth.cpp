/*
 * Makes the run's access token as a random UUID v4 and keeps the sign-in flag and the stored agent
 * token behind separate mutexes. Each change of the flag is announced on a channel and to an
 * optional listener. verify_stored_token gives start-up's verdict. recheck_stored_token follows a
 * failed check with growing delays and quits once a page sign-in or sign-out changes the state.
 * check_agent_status and authorize_agent_token both post the token as JSON through post_json_token
 * and map each failure to an ApiError kind.
 */
#include "korvat_client/auth.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "korvat_client/client.h"
#include "platform/random.h"
#include "runtime/log.h"

namespace korvat::korvat_client {

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  // Sets the top four bits of byte 6 to 0100, the version 4 marker.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10, the standard variant.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits: 32 digits plus 4
    // hyphens, the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Result<std::string> make_access_token() {
  std::array<std::uint8_t, 16> bytes{};
  // If the random source fails, its error is returned and no token is made.
  if (auto s = platform::fill_random(bytes); !s) return s.take_error();
  return format_uuid_v4(bytes);
}

namespace {
// A missing token and a blank one both count as no token.
bool usable_token(const std::optional<std::string>& token) { return token && !is_blank(*token); }
}  // namespace

// authorized_ is declared before client_, so settings.token is read here before settings is moved
// into client_.
AuthState::AuthState(std::string access_token, ClientSettings settings)
    : access_token_(std::move(access_token)),
      authorized_(usable_token(settings.token)),
      client_(std::move(settings)) {
  // Both ends are kept as members; the receiver stays alive so that sends have a reader.
  auto [tx, rx] = make_channel<bool>();
  changes_tx_ = std::move(tx);
  changes_rx_ = std::move(rx);
}

Result<std::shared_ptr<AuthState>> AuthState::create(ClientSettings settings) {
  auto token = make_access_token();
  if (!token) return token.take_error();
  return std::make_shared<AuthState>(std::move(*token), std::move(settings));
}

bool AuthState::is_authorized() const {
  std::lock_guard lock(authorized_mutex_);
  return authorized_;
}

std::string AuthState::current_server_url() const {
  std::lock_guard lock(client_mutex_);
  return client_.server_url;
}

std::optional<UploadCredentials> AuthState::upload_credentials() const {
  // The sign-in flag is read under its own mutex first, then released before client_mutex_ is
  // taken, so the two locks are never held together here.
  if (!is_authorized()) return std::nullopt;
  std::lock_guard lock(client_mutex_);
  if (!usable_token(client_.token)) return std::nullopt;
  return UploadCredentials{*client_.token, client_.server_url};
}

void AuthState::set_authorized(bool value) {
  std::lock_guard lock(authorized_mutex_);
  // Setting the same value again sends no message and does not call the listener.
  if (authorized_ == value) return;
  authorized_ = value;
  // Sent under the lock so that the messages keep the order of the changes.
  (void)changes_tx_.send(value);
  // The listener runs while authorized_mutex_ is held. Since std::mutex is not recursive, a
  // listener that calls is_authorized or set_authorized would deadlock.
  if (change_listener_) change_listener_();
}

void AuthState::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(authorized_mutex_);
  change_listener_ = std::move(listener);
}

std::optional<std::string> AuthState::stored_token() const {
  std::lock_guard lock(client_mutex_);
  return client_.token;
}

void AuthState::set_stored_token(std::optional<std::string> token) {
  std::lock_guard lock(client_mutex_);
  client_.token = std::move(token);
}

Received<bool> AuthState::try_recv_auth_change() { return changes_rx_.try_recv(); }

Received<bool> AuthState::recv_auth_change_timeout(std::chrono::nanoseconds timeout) {
  return changes_rx_.recv_timeout(timeout);
}

TokenCheck AuthState::verify_stored_token(const HttpTimeouts& timeouts) {
  std::optional<std::string> token;
  std::string base_url;
  {
    std::lock_guard lock(client_mutex_);
    token = client_.token;
    base_url = client_.server_url;
  }
  if (!usable_token(token)) {
    set_authorized(false);
    return TokenCheck::NoToken;
  }
  auto status = check_agent_status(base_url, *token, timeouts);
  if (!status) {
    log::error(AUTH_LOG_TARGET, "Failed to verify agent token: {}. Switching to login state", status.error());
    set_authorized(false);
    return TokenCheck::Failed;
  }
  if (*status) {
    log::info(AUTH_LOG_TARGET, "Agent token verified successfully with Korvat server");
    set_authorized(true);
    return TokenCheck::Accepted;
  }
  log::warn(AUTH_LOG_TARGET, "Agent token is not authorized. Switching to login state");
  set_authorized(false);
  return TokenCheck::Refused;
}

void AuthState::recheck_stored_token(const ShutdownToken& stop, Clock& clock, const HttpTimeouts& timeouts) {
  const std::optional<std::string> token = stored_token();
  // Without a usable token there is nothing to recheck.
  if (!usable_token(token)) return;
  const std::string base_url = current_server_url();
  // Nothing the page did since start-up has decided it yet.
  const auto undecided = [&] { return stored_token() == token && !is_authorized(); };
  log::info(AUTH_LOG_TARGET, "Will check the agent token again in {}s", TOKEN_RECHECK_FIRST_DELAY.count());
  std::string last_failure;
  auto delay = TOKEN_RECHECK_FIRST_DELAY;
  // Each turn waits the current delay before asking. The loop ends when clock.wait returns true.
  while (!clock.wait(stop, delay)) {
    if (!undecided()) return;
    auto status = check_agent_status(base_url, *token, timeouts, stop);
    if (stop.is_cancelled()) return;
    // The delays run 30, 60, 120, 240, 480, then 600 s from then on. The delay is doubled before
    // logging, so the message shows the next wait.
    delay = std::min(delay * 2, TOKEN_RECHECK_LONGEST_DELAY);
    if (!status) {
      // A service that stays down for hours would otherwise fill the log with the same line.
      if (std::string failure = status.error().to_string(); failure != last_failure) {
        log::info(AUTH_LOG_TARGET, "Agent token check failed again: {}. Checking again in {}s", failure,
                  delay.count());
        last_failure = std::move(failure);
      }
      // No verdict this turn; the loop waits and asks again.
      continue;
    }
    // Taken before the verdict is applied and undecided is checked again under it. A sign-out that
    // lands during the request thus wins over an acceptance of the token it dropped.
    std::lock_guard lock(recheck_mutex_);
    if (!undecided()) return;
    if (*status) {
      log::info(AUTH_LOG_TARGET, "Agent token verified successfully with Korvat server");
      set_authorized(true);
    } else {
      log::warn(AUTH_LOG_TARGET, "Agent token is not authorized. Switching to login state");
    }
    return;
  }
}

ApiResult<bool> check_agent_status(std::string_view base_url, std::string_view token,
                                   const HttpTimeouts& timeouts, const std::optional<ShutdownToken>& stop) {
  HttpRequest request;
  request.url = join_url(base_url, AGENT_STATUS_PATH);
  request.timeouts = timeouts;
  request.stop = stop;
  request.add_header("X-Agent-Version", AGENT_VERSION);
  auto answer = post_json_token(std::move(request), token);
  // A failure to reach the service or get an answer becomes a Network error.
  if (!answer) return ApiError::network(answer.take_error().message);
  // Checked before check_response, which would turn 401 into an Unauthorized error. Here a 401 is
  // a refusal of the token, a verdict.
  if (answer->status == 401) return false;
  auto checked = check_response(std::move(*answer));
  if (!checked) return checked.take_error();
  auto record = parse_agent_status_response(*checked);
  // A success body that is not the expected record becomes a Data error.
  if (!record) return ApiError::data(record.take_error().message);
  return record->authorized;
}

ApiResult<void> authorize_agent_token(std::string_view base_url, std::string_view bearer,
                                      std::string_view token, const HttpTimeouts& timeouts,
                                      const std::optional<ShutdownToken>& stop) {
  HttpRequest request;
  request.url = join_url(base_url, AGENT_AUTHORIZE_PATH);
  request.timeouts = timeouts;
  request.stop = stop;
  // The same bearer goes both in the Authorization header and in the auth_token cookie.
  request.add_header("Authorization", fmt::format("Bearer {}", bearer));
  request.add_header("Cookie", fmt::format("auth_token={}", bearer));
  request.add_header("X-Agent-Version", AGENT_VERSION);
  auto answer = post_json_token(std::move(request), token);
  if (!answer) return ApiError::network(answer.take_error().message);
  auto checked = check_response(std::move(*answer));
  if (!checked) return checked.take_error();
  // Any 2xx answer counts as success; its body is not read.
  return {};
}

}  // namespace korvat::korvat_client
