#pragma once
// What every service call shares: URLs, JSON request bodies, the reading of answers and the
// mapping of statuses to ApiError.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/version.h"
#include "korvat_client/api_error.h"
#include "korvat_client/http.h"
#include "recorder/session_types.h"

namespace korvat::korvat_client {

inline constexpr std::string_view LOG_TARGET = "korvat_agent::korvat_client";

using korvat::AGENT_VERSION;
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";

inline constexpr std::string_view AGENT_STATUS_PATH = "/api/v1/agent/status";
inline constexpr std::string_view AGENT_AUTHORIZE_PATH = "/api/v1/agent/authorize";
inline constexpr std::string_view TELEMETRY_UPLOAD_PATH = "/api/v1/telemetry/upload";
inline constexpr std::string_view LOGIN_PATH = "/api/v1/login";
inline constexpr std::string_view AGENT_LATEST_PATH = "/api/v1/agent/latest";

// The base without its trailing "/"s, followed by the path.
std::string join_url(std::string_view base_url, std::string_view path);

struct ErrorResponse {
  std::string error;
};
struct AgentStatusResponse {
  bool authorized = false;
};
struct LoginResponse {
  std::string token;
};
// A present `warning` means the service rejected the lap; `code` names the reason.
struct UploadWarning {
  std::optional<std::string> warning;
  std::optional<std::string> code;
};

// Records read from a JSON answer body (object, or array of the values in member order).
Result<ErrorResponse> parse_error_response(const HttpResponse& response);
Result<AgentStatusResponse> parse_agent_status_response(const HttpResponse& response);
Result<LoginResponse> parse_login_response(const HttpResponse& response);
Result<UploadWarning> parse_upload_warning(const HttpResponse& response);

// A 2xx answer unchanged; otherwise logs "Server returned HTTP {}: {}" (Error) and gives
// Unauthorized (401), RateLimited (429) or Server.
ApiResult<HttpResponse> check_response(HttpResponse response);

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00XX, the rest as is.
void write_json_string(std::string& out, std::string_view text);
// An object of text members, one per line with a two-space indent, no line break at the end.
std::string write_json_text_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// Sends `request` with the body {"token": token} and the JSON content type (added after the
// request's own headers).
Result<HttpResponse> post_json_token(HttpRequest request, std::string_view token);

// RFC 3339 in UTC: "2025-01-31T13:25:02Z", "2025-01-31T13:25:02.5Z"; years 0 to 9999 only.
Result<std::string> format_rfc3339(recorder::UtcTime time);

}  // namespace korvat::korvat_client
