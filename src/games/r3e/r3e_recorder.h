#pragma once
// Sessions, laps, sector times and frames of RaceRoom, decided from consecutive copies of its
// page.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "games/collectors.h"
#include "games/shared_memory/page_field.h"
#include "recorder/telemetry_frame.h"
#include "recorder/telemetry_recorder.h"

namespace korvat::games::r3e {

using shared_memory::PageBytes;

// A 64-byte text of the page: up to its first NUL, invalid UTF-8 replaced, trimmed.
std::string fixed_field_to_string(std::span<const char> field);

// Whether the player drives: a layout with a length, no negative lap count or session type,
// nothing blocking the car and neither state value at 1.
bool r3e_driving(PageBytes copy);

recorder::SessionType r3e_session_type(std::int32_t mode, std::int32_t session_type);
recorder::LapHeader r3e_lap_header(PageBytes copy);
void fill_r3e_frame(recorder::TelemetryFrame& frame, PageBytes copy);

// What a session stays the same for: mode, track, layout, car, session type and session value.
struct R3eSessionIdentity {
  std::int32_t mode = 0;
  std::int32_t track_id = 0;
  std::int32_t layout_id = 0;
  std::int32_t car_model_id = 0;
  std::int32_t session_type = 0;
  std::int32_t session_value = 0;
  bool operator==(const R3eSessionIdentity&) const = default;
};
R3eSessionIdentity r3e_session_identity(PageBytes copy);

class R3eRecorder {
 public:
  explicit R3eRecorder(RecorderHandle recorder) : recorder_(std::move(recorder)) {}

  // One driving copy, or one that is not driving while a session runs (it ends the session).
  // On an error the previous-frame values stay those of the frame before.
  Status process_r3e_frame(PageBytes copy);

  bool session_running() const { return session_ != nullptr; }
  const recorder::SessionHandle& session() const { return session_; }

 private:
  Status start_session(PageBytes copy, std::int32_t completed_laps, double simulation_time,
                       float lap_time);
  Status end_lap(PageBytes copy, std::uint32_t lap_number, double simulation_time,
                 float lap_time);
  void remember(PageBytes copy);

  // Declared first so that it goes last: the recorder handle is released before the session.
  recorder::SessionHandle session_;
  RecorderHandle recorder_;
  std::optional<R3eSessionIdentity> identity_;
  std::int32_t completed_laps_at_lap_start_ = 0;
  double lap_start_time_ = 0;
  bool drop_lap_ = false;
  bool invalid_lap_ = false;
  // The values of the frame before, to tell whether the game has published the lap that ended.
  double previous_simulation_time_ = 0;
  float previous_current_lap_time_ = 0;
  float previous_last_lap_time_ = 0;
  std::array<float, 3> previous_splits_{};
};

}  // namespace korvat::games::r3e
