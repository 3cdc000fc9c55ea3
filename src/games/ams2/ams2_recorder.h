#pragma once
// Sessions, laps and sectors of Automobilista 2, decided from consecutive page copies.
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "games/collectors.h"
#include "games/shared_memory/page_field.h"
#include "recorder/telemetry_frame.h"
#include "recorder/telemetry_recorder.h"

namespace korvat::games::ams2 {

using shared_memory::PageBytes;

// Off track: an invalidation flag, or at least three wheels on a terrain outside the track.
bool ams2_off_track(PageBytes copy);
// Reports the time of the sector just left (index 0, 1 or 2) when the game gives one.
void ams2_sector_time_update(const recorder::SessionHandle& session, std::int32_t sector_index,
                             PageBytes copy);
recorder::SessionType ams2_session_type(std::uint32_t session_state);
recorder::LapHeader ams2_lap_header(PageBytes copy);
void fill_ams2_frame(recorder::TelemetryFrame& frame, PageBytes copy, float lap_start_offset);

class Ams2Recorder {
 public:
  explicit Ams2Recorder(RecorderHandle recorder) : recorder_(std::move(recorder)) {}

  // Handles one new consistent copy of a playing page; an error ends the frame's handling.
  Status update(PageBytes copy);
  // A new frame that is not playing: the running session ends with its handle.
  void end_session();

  bool session_active() const { return session_active_; }
  const recorder::SessionHandle& session() const { return session_; }

 private:
  Status start_session(PageBytes copy);
  Status end_lap(PageBytes copy, float previous_lap_distance);
  Status record_frame(PageBytes copy);

  // Declared first so that it goes last: the recorder handle is released before the session.
  recorder::SessionHandle session_;
  RecorderHandle recorder_;
  bool session_active_ = false;
  bool without_session_logged_ = false;
  std::uint32_t previous_laps_completed_ = 0;
  std::uint32_t previous_current_lap_ = 0;
  float previous_lap_distance_ = 0;
  float lap_start_offset_ = 0;
  bool late_join_ = false;
  bool off_track_ = false;
  std::optional<std::int32_t> last_sector_;
  std::optional<std::uint32_t> previous_sequence_;
  std::optional<std::uint32_t> last_completed_lap_;
};

}  // namespace korvat::games::ams2
