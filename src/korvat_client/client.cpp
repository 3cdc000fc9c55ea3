/*
 * Helpers for service calls. They build request URLs, parse fixed JSON response records, turn any
 * non-2xx answer into an ApiError, write small JSON objects of text members, post a token and
 * format UTC times as RFC 3339.
 */
#include "korvat_client/client.h"

#include <chrono>

#include <fmt/format.h>

#include "korvat_client/json_body.h"
#include "runtime/log.h"

namespace korvat::korvat_client {

using nlohmann::json;

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url.append(path);
  return url;
}

Result<ErrorResponse> parse_error_response(const HttpResponse& response) {
  // Each parser reads the body as JSON, opens it as the named record and reads the fields by index
  // and name. The first error met is returned.
  auto value = read_json_body(response);
  if (!value) return value.take_error();
  auto r = RecordReader::open(*value, "ErrorResponse", 1);
  if (!r) return r.take_error();
  auto error = required_string(*r, 0, "error");
  if (!error) return error.take_error();
  return ErrorResponse{std::move(*error)};
}

Result<AgentStatusResponse> parse_agent_status_response(const HttpResponse& response) {
  auto value = read_json_body(response);
  if (!value) return value.take_error();
  auto r = RecordReader::open(*value, "AgentStatusResponse", 1);
  if (!r) return r.take_error();
  auto authorized = required_bool(*r, 0, "authorized");
  if (!authorized) return authorized.take_error();
  return AgentStatusResponse{*authorized};
}

Result<LoginResponse> parse_login_response(const HttpResponse& response) {
  auto value = read_json_body(response);
  if (!value) return value.take_error();
  auto r = RecordReader::open(*value, "LoginResponse", 1);
  if (!r) return r.take_error();
  auto token = required_string(*r, 0, "token");
  if (!token) return token.take_error();
  return LoginResponse{std::move(*token)};
}

Result<UploadWarning> parse_upload_warning(const HttpResponse& response) {
  auto value = read_json_body(response);
  if (!value) return value.take_error();
  auto r = RecordReader::open(*value, "UploadWarning", 2);
  if (!r) return r.take_error();
  // Both fields are optional strings, so a body without either one still parses.
  auto warning = optional_string(*r, 0, "warning");
  if (!warning) return warning.take_error();
  auto code = optional_string(*r, 1, "code");
  if (!code) return code.take_error();
  return UploadWarning{std::move(*warning), std::move(*code)};
}

ApiResult<HttpResponse> check_response(HttpResponse response) {
  const int status = response.status;
  // Any status from 200 to 299 is returned untouched, whatever its body.
  if (status >= 200 && status <= 299) return response;
  std::optional<std::string> message;
  // An error body that does not parse is ignored, and the fallback texts below are used.
  if (auto parsed = parse_error_response(response)) message = std::move(parsed->error);
  log::error(LOG_TARGET, "Server returned HTTP {}: {}", status,
             message ? std::string_view(*message) : std::string_view("no error description"));
  // The response is reset once its message is taken; nothing after this reads it.
  response = HttpResponse{};
  // A 401 drops the server's message; ApiError::unauthorized carries no text.
  if (status == 401) return ApiError::unauthorized();
  if (status == 429)
    return ApiError::rate_limited(message ? std::move(*message)
                                          : std::string("Too many requests, please wait before retrying"));
  // Without a message, for example, a 503 becomes "HTTP status 503".
  return ApiError::server(message ? std::move(*message) : fmt::format("HTTP status {}", status));
}

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    // The compare is on an unsigned byte, so bytes of 0x80 and above, including UTF-8 sequences,
    // are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::string write_json_text_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    // Each member gets its own line, indented by two spaces. {{"token","abc"}} gives "{\n
    // \"token\": \"abc\"\n}", and an empty list gives "{}".
    out += first ? "\n  " : ",\n  ";
    first = false;
    write_json_string(out, key);
    out += ": ";
    write_json_string(out, value);
  }
  out += first ? "}" : "\n}";
  return out;
}

Result<HttpResponse> post_json_token(HttpRequest request, std::string_view token) {
  request.method = HttpMethod::Post;
  request.add_header("Content-Type", std::string(JSON_CONTENT_TYPE));
  request.body = write_json_text_object({{"token", token}});
  // body_reader is cleared so that the request carries only the string body set above.
  request.body_reader = nullptr;
  return send_request(request);
}

Result<std::string> format_rfc3339(recorder::UtcTime time) {
  using namespace std::chrono;
  // floor, rather than truncation, keeps the time of day non-negative for times before the epoch.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // RFC 3339 needs a four-digit year, so years outside 0 to 9999 are refused.
  if (y < 0 || y > 9999) return make_error(fmt::format("year {} is outside 0 to 9999", y));
  const hh_mm_ss<nanoseconds> hms{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  // A fraction is written only when it is non-zero, with trailing zeros removed. 500,000,000 ns
  // gives ".5" and 1,230,000 ns gives ".00123".
  if (const auto ns = hms.subseconds().count(); ns != 0) {
    std::string digits = fmt::format("{:09}", ns);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace korvat::korvat_client
