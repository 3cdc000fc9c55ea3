#pragma once
// Whether the agent is signed in, with the agent token and the service's base URL, and the two
// service calls about agent tokens.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "korvat_client/api_error.h"
#include "korvat_client/http.h"
#include "runtime/clock.h"
#include "runtime/shutdown_token.h"

namespace korvat::korvat_client {

inline constexpr std::string_view AUTH_LOG_TARGET = "korvat_agent::korvat_client::auth";

struct ClientSettings {
  std::string server_url;            // the run's base URL; never changed
  std::optional<std::string> token;  // as stored (untrimmed); absent when none or after sign-out
};

struct UploadCredentials {
  std::string token;
  std::string server_url;
};

// What start-up's check of the stored token found: no usable token, the service's verdict, or
// no verdict (the service could not be reached or answered with an error).
enum class TokenCheck { NoToken, Accepted, Refused, Failed };

// While the service gives no verdict on the stored token, it is asked again after these delays:
// the first, then twice the last, at most the longest.
inline constexpr std::chrono::seconds TOKEN_RECHECK_FIRST_DELAY{30};
inline constexpr std::chrono::seconds TOKEN_RECHECK_LONGEST_DELAY{600};

// Lower-case hyphenated UUID version 4 of these 16 bytes (version and variant bits set here).
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);
// A fresh access token from the system's random source.
Result<std::string> make_access_token();

// One per run, shared by main, web_server, tray_icon, upload_worker and updater.
class AuthState {
 public:
  // Signed in exactly when the settings hold a token that is not blank.
  AuthState(std::string access_token, ClientSettings settings);
  // With a fresh access token; fails only when the random source does.
  static Result<std::shared_ptr<AuthState>> create(ClientSettings settings);

  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  const std::string& access_token() const { return access_token_; }

  bool is_authorized() const;
  std::string current_server_url() const;
  // Nothing when signed out or when the stored token is missing or blank; else the token as
  // stored and the base URL.
  std::optional<UploadCredentials> upload_credentials() const;
  // Stores the value; a change (and only a change) is announced on the auth-change channel.
  void set_authorized(bool value);
  // Called after each announcement, on the thread that made the change, so that the channel's
  // reader can block on something else (the tray waits on its desktop messages). Must not block.
  void set_change_listener(std::function<void()> listener);

  // The token under the settings' lock, for sign-in and sign-out.
  std::optional<std::string> stored_token() const;
  void set_stored_token(std::optional<std::string> token);

  // The auth-change messages (the tray reads them; nobody else should).
  Received<bool> try_recv_auth_change();
  Received<bool> recv_auth_change_timeout(std::chrono::nanoseconds timeout);

  // Start-up's check of the stored token: with the service's verdict, or signed out when no
  // usable token is stored or the check failed.
  TokenCheck verify_stored_token(const HttpTimeouts& timeouts = API_CALL_TIMEOUTS);
  // After a start-up check that got no verdict: asks again with a growing delay until the
  // service accepts the token (signed in, as after a sign-in) or refuses it (Warn, signed out).
  // A sign-in or sign-out on the page meanwhile decides instead and ends it; so does `stop`,
  // its wait and its request at once.
  void recheck_stored_token(const ShutdownToken& stop, Clock& clock,
                            const HttpTimeouts& timeouts = API_CALL_TIMEOUTS);

  // Sign-in and sign-out of the local page; defined with the web sign-in
  // (src/korvat_client/sign_in.cpp). A cancelled `stop` ends the sign-in's request at once,
  // and the sign-in then fails with nothing stored.
  ApiResult<void> login(std::string_view email, std::string_view password,
                        const HttpTimeouts& timeouts = API_CALL_TIMEOUTS,
                        const std::optional<ShutdownToken>& stop = std::nullopt);
  void logout();

 private:
  const std::string access_token_;
  mutable std::mutex authorized_mutex_;
  bool authorized_;
  std::function<void()> change_listener_;  // guarded by authorized_mutex_
  mutable std::mutex client_mutex_;
  ClientSettings client_;
  // Held while a sign-out or the recheck's verdict is applied, so that a verdict on the token
  // that a sign-out has just dropped never signs the agent in again.
  std::mutex recheck_mutex_;
  Sender<bool> changes_tx_;
  // Kept here so that a send never fails for want of a receiver.
  Receiver<bool> changes_rx_;
};

// True when the service accepts the token, false when it refuses it (401, or authorized false).
// A cancelled `stop` ends the call at once (a network error).
ApiResult<bool> check_agent_status(std::string_view base_url, std::string_view token,
                                   const HttpTimeouts& timeouts = API_CALL_TIMEOUTS,
                                   const std::optional<ShutdownToken>& stop = std::nullopt);
// Authorizes `token`, authenticated by `bearer` (header and cookie).
ApiResult<void> authorize_agent_token(std::string_view base_url, std::string_view bearer,
                                      std::string_view token,
                                      const HttpTimeouts& timeouts = API_CALL_TIMEOUTS,
                                      const std::optional<ShutdownToken>& stop = std::nullopt);

}  // namespace korvat::korvat_client
