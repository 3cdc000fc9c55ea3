#pragma once
// One lap file sent to the service as one POST, with the session and the lap described in
// request headers; the answer judged as accepted, rejected or failed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvat_client/api_error.h"
#include "korvat_client/auth.h"
#include "korvat_client/http.h"
#include "recorder/session_types.h"
#include "runtime/clock.h"
#include "synchronizer/throttled_reader.h"

namespace korvat::korvat_client {

inline constexpr std::string_view UPLOADER_LOG_TARGET = "korvat_agent::korvat_client::uploader";

// How long an upload may still wait for its answer once the agent stops; then it is cut off
// (and the lap stays stored), so a stop never waits for a silent service.
inline constexpr std::chrono::seconds UPLOAD_SHUTDOWN_GRACE{5};

struct UploadAccepted {
  double elapsed_seconds = 0;  // connecting, the whole body, the server's work and the answer
};
struct UploadRejected {};
using UploadOutcome = std::variant<UploadAccepted, UploadRejected>;

// Fixed-point text with exactly `decimals` decimals, correctly rounded; "NaN", "inf", "-inf".
std::string format_fixed(float value, int decimals);
// Shortest round-trip texts joined by "," ("27.5,30,25.9567"); empty for no values.
std::string join_floats(const float* values, std::size_t count);
inline std::string join_floats(const std::vector<float>& values) {
  return join_floats(values.data(), values.size());
}
// Control characters (below 0x20 but tab, and 0x7F) become spaces, so a game's text cannot
// split the request.
std::string sanitize_header_text(std::string_view text);

std::string upload_url(std::string_view base_url);

// Adds the upload headers to `request` in their fixed order (and sets its body length when
// `content_length` is not 0); fails with ApiError::Data when the start time cannot be written.
ApiResult<void> build_upload_headers(HttpRequest& request, std::string_view authorization,
                                     const recorder::SessionInfo& session, const recorder::Lap& lap,
                                     const std::optional<recorder::LapHeader>& header,
                                     std::uint64_t content_length);

// Sends the lap file read through `body` (`content_length` 0: unknown, sent chunked). Once the
// body's shutdown token is cancelled, the upload ends UPLOAD_SHUTDOWN_GRACE later on `clock` at
// the latest.
ApiResult<UploadOutcome> upload_lap(const UploadCredentials& credentials,
                                    const recorder::SessionInfo& session, const recorder::Lap& lap,
                                    const std::optional<recorder::LapHeader>& header,
                                    synchronizer::ThrottledReader body, std::uint64_t content_length,
                                    Clock& clock = system_clock(),
                                    const HttpTimeouts& timeouts = UPLOAD_TIMEOUTS);

}  // namespace korvat::korvat_client
