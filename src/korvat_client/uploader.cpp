/*
 * Builds and sends one lap upload as a single POST. upload_lap aims the request at the server's
 * telemetry path, has build_upload_headers describe the session and lap in headers, streams the
 * body from the throttled reader and sorts the checked answer into accepted or rejected. Header
 * values come from the LapHeader when one is given; otherwise they fall back to SessionInfo
 * fields. Game text passes through sanitize_header_text, and numbers pass through format_fixed or
 * join_floats. A cancel hook lets the HTTP layer end the request once a grace period has passed
 * after the body's shutdown token is cancelled.
 */
#include "korvat_client/uploader.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "korvat_client/client.h"
#include "recorder/telemetry_v2.h"
#include "runtime/log.h"

namespace korvat::korvat_client {

using recorder::LapHeader;
using recorder::SessionInfo;

// The NaN and infinity checks come before formatting, so these values get fixed spellings whatever
// `decimals` is. For example, format_fixed(93.4567f, 3) gives "93.457".
std::string format_fixed(float value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The nested `{}` takes the precision from `decimals`. The float is widened to double before
  // rounding.
  return fmt::format("{:.{}f}", static_cast<double>(value), decimals);
}

// A comma goes before every value except the first, so a count of 0 gives "" and a count of 1
// gives a single value.
std::string join_floats(const float* values, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out += recorder::format_f32(values[i]);
  }
  return out;
}

std::string sanitize_header_text(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    // The cast to unsigned char keeps bytes of 0x80 and above out of the `< 0x20` test, so UTF-8
    // multi-byte text passes through unchanged. Tab is kept, and each replaced byte becomes one
    // space, so the length does not change.
    if ((c < 0x20 && c != '\t') || c == 0x7F) ch = ' ';
  }
  return out;
}

std::string upload_url(std::string_view base_url) { return join_url(base_url, TELEMETRY_UPLOAD_PATH); }

namespace {
// The four names are joined in array order with no escaping. Callers sanitize the joined text.
std::string join_compounds(const std::array<std::string, 4>& names) {
  return fmt::format("{},{},{},{}", names[0], names[1], names[2], names[3]);
}
}  // namespace

ApiResult<void> build_upload_headers(HttpRequest& request, std::string_view authorization,
                                     const SessionInfo& session, const recorder::Lap& lap,
                                     const std::optional<LapHeader>& header,
                                     std::uint64_t content_length) {
  // The start time is formatted first, so a failure returns before any header has been added to
  // `request`.
  auto start_time = format_rfc3339(session.start_time_utc);
  if (!start_time) return ApiError::data(start_time.take_error().message);

  auto add = [&](const char* name, std::string value) { request.add_header(name, std::move(value)); };
  add("Authorization", std::string(authorization));
  add("X-Game-Name", std::string(recorder::game_kind_text(session.game)));
  add("X-Session-Date-Time", std::move(*start_time));
  add("X-Session-Type", std::string(recorder::session_type_text(session.session_type)));
  add("X-Track", sanitize_header_text(session.track));
  if (header) {
    add("X-Track-Name", sanitize_header_text(header->track_name));
  } else {
    // Without a LapHeader, the track name is built as track, a space, then the variation. For
    // example, "Spa" and "GP" give "Spa GP".
    const std::string joined = session.track + " " + session.track_variation;
    add("X-Track-Name", sanitize_header_text(trim_white_space(joined)));
  }
  add("X-Car-Name", sanitize_header_text(session.car));
  add("X-Car-Class", sanitize_header_text(session.car_class));
  add("X-Format-Version", std::to_string(recorder::LAP_FILE_FORMAT_VERSION));
  add("X-Agent-Version", AGENT_VERSION);
  add("X-Lap-Number", std::to_string(lap.number));
  add("X-Lap-Time", format_fixed(lap.time, 3));
  add("X-Is-Valid", lap.valid ? "true" : "false");
  add("X-Is-Complete", "true");
  add("X-Sector-Times", join_floats(lap.sector_times));
  if (!session.track_variation.empty()) add("X-Track-Variation", sanitize_header_text(session.track_variation));

  if (header && header->world_record) {
    const auto& wr = *header->world_record;
    log::debug(UPLOADER_LOG_TARGET, "Adding world record headers: lap_time={:.3f}",
               static_cast<double>(wr.lap_time));
    add("X-World-Record-Time", format_fixed(wr.lap_time, 3));
    // Exactly three world-record sector values are read from the optional array.
    if (wr.sector_times) add("X-World-Record-Sector-Times", join_floats(wr.sector_times->data(), 3));
  }

  // A LapHeader supplies every environment header. Without one, only length, fuel and compounds
  // are sent, and only when either length or fuel is positive. Precision is 1 decimal for length
  // and fuel, 2 for temperatures and wind speed, and 4 for densities and wind direction.
  if (header) {
    add("X-Track-Length", format_fixed(header->track_length, 1));
    add("X-Fuel-Capacity", format_fixed(header->fuel_capacity, 1));
    add("X-Tyre-Compounds", sanitize_header_text(join_compounds(header->tyre_compounds)));
    add("X-Avg-Ambient-Temp", format_fixed(header->avg_ambient_temp, 2));
    add("X-Avg-Track-Temp", format_fixed(header->avg_track_temp, 2));
    add("X-Avg-Rain-Density", format_fixed(header->avg_rain_density, 4));
    add("X-Avg-Snow-Density", format_fixed(header->avg_snow_density, 4));
    add("X-Avg-Wind-Speed", format_fixed(header->avg_wind_speed, 2));
    add("X-Avg-Wind-Dir-X", format_fixed(header->avg_wind_dir_x, 4));
    add("X-Avg-Wind-Dir-Y", format_fixed(header->avg_wind_dir_y, 4));
  } else if (session.track_length > 0 || session.fuel_capacity > 0) {
    add("X-Track-Length", format_fixed(session.track_length, 1));
    add("X-Fuel-Capacity", format_fixed(session.fuel_capacity, 1));
    add("X-Tyre-Compounds", sanitize_header_text(join_compounds(session.tyre_compounds)));
  }

  // A content length of 0 adds no Content-Length header and leaves body_length untouched.
  if (content_length != 0) {
    add("Content-Length", std::to_string(content_length));
    request.body_length = content_length;
  }
  return {};
}

ApiResult<UploadOutcome> upload_lap(const UploadCredentials& credentials, const SessionInfo& session,
                                    const recorder::Lap& lap, const std::optional<LapHeader>& header,
                                    synchronizer::ThrottledReader body, std::uint64_t content_length,
                                    Clock& clock, const HttpTimeouts& timeouts) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = upload_url(credentials.server_url);
  request.timeouts = timeouts;
  const std::string authorization = fmt::format("Bearer {}", credentials.token);
  // A header failure returns before anything is sent.
  if (auto built = build_upload_headers(request, authorization, session, lap, header, content_length); !built)
    return built.take_error();
  request.body_reader = [&body](std::span<std::uint8_t> buffer) { return body.read(buffer); };
  // The body reader stops at its next read; this covers the wait for the answer after the body.
  std::optional<std::chrono::steady_clock::time_point> stop_seen;
  // The hook returns nullopt while the token is live. The first poll after cancellation records
  // the time. For example, if the stop is seen at 10 s, a poll at 12 s still continues and a poll
  // at 15 s returns the abort text naming 5 s.
  request.cancel = [&]() -> std::optional<std::string> {
    if (!body.shutdown().is_cancelled()) return std::nullopt;
    const auto now = clock.now_steady();
    if (!stop_seen) stop_seen = now;
    if (now - *stop_seen < UPLOAD_SHUTDOWN_GRACE) return std::nullopt;
    return fmt::format("{} (no answer within {}s of the stop)", synchronizer::SHUTDOWN_ABORT_TEXT,
                       UPLOAD_SHUTDOWN_GRACE.count());
  };

  const auto started = clock.now_steady();
  auto answer = send_request(request);
  // Transport failures become network errors. Errors from check_response are passed through
  // unchanged.
  if (!answer) return ApiError::network(answer.take_error().message);
  auto checked = check_response(std::move(*answer));
  if (!checked) return checked.take_error();

  UploadOutcome outcome = UploadAccepted{};
  // Only an answer with warning text counts as a rejection. A missing code is logged as "unknown",
  // and a rejected outcome carries no timing.
  if (auto warning = parse_upload_warning(*checked); warning && warning->warning) {
    log::error(UPLOADER_LOG_TARGET, "Server rejected lap {} as invalid ({}): {}", lap.number,
               warning->code ? std::string_view(*warning->code) : std::string_view("unknown"),
               *warning->warning);
    outcome = UploadRejected{};
  } else {
    // The elapsed time is measured from just before send_request, in seconds as a double.
    const std::chrono::duration<double> elapsed = clock.now_steady() - started;
    outcome = UploadAccepted{elapsed.count()};
  }
  return outcome;
}

}  // namespace korvat::korvat_client
