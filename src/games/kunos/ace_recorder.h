#pragma once
// Sessions, laps and validity of Assetto Corsa EVO, decided poll by poll from its three pages.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "games/collectors.h"
#include "games/kunos/kunos_frames.h"
#include "games/kunos/lap_reset_detector.h"
#include "games/shared_memory/page_field.h"
#include "recorder/telemetry_recorder.h"

namespace korvat::games::ace {

using shared_memory::PageBytes;

struct AcePages {
  PageBytes physics;
  PageBytes graphics;
  PageBytes static_page;
};

// A 33-byte text up to its first NUL, as UTF-8 with invalid sequences replaced, trimmed.
std::string c_field33_to_string(const std::array<char, 33>& field);
kunos_collector::TrackLayout split_track_layout(PageBytes static_page);
// 0 time_attack, 1 race, anything else practice.
recorder::SessionType ace_session_type(std::int32_t session_type);
recorder::LapHeader ace_lap_header(const AcePages& pages);
void fill_ace_frame(recorder::TelemetryFrame& frame, const AcePages& pages, double position,
                    double base);

class AceRecorder {
 public:
  explicit AceRecorder(RecorderHandle recorder) : recorder_(std::move(recorder)) {}

  bool session_active() const { return session_active_; }
  const recorder::SessionHandle& session() const { return session_; }
  std::uint32_t live_frames() const { return live_frames_; }
  std::optional<std::uint32_t> current_lap() const { return current_lap_; }
  bool invalid() const { return invalid_; }
  bool late_join() const { return late_join_; }
  const ac::LapResetDetector& detector() const { return detector_; }

 private:
  friend Status process_ace_frame(AceRecorder& recorder, const AcePages& pages);
  Status start_session(const AcePages& pages);
  void end_session();
  Status write_sample(const AcePages& pages, double position, bool hold);

  // Declared first so that it goes last: the recorder handle is released before the session.
  recorder::SessionHandle session_;
  RecorderHandle recorder_;
  std::uint32_t live_frames_ = 0;
  bool session_active_ = false;
  std::optional<std::uint32_t> current_lap_;
  std::int64_t previous_completed_laps_ = -1;
  double previous_position_ = 0;
  bool invalid_ = false;
  bool late_join_ = false;
  std::optional<double> distance_base_;
  bool time_dropped_ = false;
  std::int32_t last_current_time_ = 0;
  ac::LapResetDetector detector_;
};

// One poll (live or not).
Status process_ace_frame(AceRecorder& recorder, const AcePages& pages);

// Fills one frame and sends it, or holds it in the detector.
Status write_ace_sample(const recorder::SessionHandle& session, ac::LapResetDetector& detector,
                        const AcePages& pages, double position, double base, bool hold);

}  // namespace korvat::games::ace
