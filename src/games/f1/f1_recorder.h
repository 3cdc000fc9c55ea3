#pragma once
// Turns the kept values of the player's car into the recorder's sessions, laps and frames, one
// game frame at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "games/f1/f1_format.h"
#include "games/f1/f1_packets.h"
#include "recorder/telemetry_recorder.h"

namespace korvat::games::f1 {

// The lap that runs, present from its start until it is completed, dropped or its session ends.
struct F1LapState {
  std::uint32_t number = 0;           // the game's currentLapNum when the lap started
  std::uint32_t latest_time_ms = 0;   // currentLapTimeInMS, latest and largest seen
  std::uint32_t largest_time_ms = 0;
  float latest_distance = 0;
  std::uint32_t sector1_ms = 0;
  std::uint32_t sector2_ms = 0;
  std::uint32_t last_lap_time_at_start = 0;  // to notice when the game has updated it
  bool valid = true;
  bool pit_lane = false;
  bool discard = false;
  bool rows = false;
};

class F1Recorder {
 public:
  explicit F1Recorder(std::shared_ptr<recorder::TelemetryRecorder> recorder);

  // Handles one datagram in place; the error is that of an update() the datagram caused, in
  // which case the datagram is dropped and the state kept.
  Status handle_packet(std::span<const std::uint8_t> datagram);
  // Closes the game frame just finished.
  Status update();

  const std::optional<F1LapState>& lap() const { return lap_; }
  const recorder::SessionHandle& session() const { return session_; }
  const F1Values& values() const { return values_; }
  const F1Format* format() const { return format_; }
  bool session_ended() const { return session_ended_; }

 private:
  void start_lap();
  Status finish_lap(const F1LapState& lap, std::uint32_t last_lap_time_ms);
  Status drop_lap();
  void update_running_lap(F1LapState& lap) const;
  Status open_session();
  void clear_seen_flags();
  void end_session();

  std::shared_ptr<recorder::TelemetryRecorder> recorder_;
  recorder::SessionHandle session_;
  const F1Format* format_ = nullptr;
  std::uint64_t session_uid_ = 0;
  double session_time_ = 0;
  double reference_time_ = 0;
  std::uint32_t frame_identifier_ = 0;
  F1Values values_;
  std::optional<std::uint16_t> logged_unsupported_format_;
  bool session_ended_ = false;
  std::optional<F1LapState> lap_;
};

// The car's name: "F2" for formula 2, the format's display name under equal car performance,
// else the team's name (team 0 without participant data).
std::string f1_team_name(std::uint16_t team_id, bool has_participant, std::uint8_t formula,
                         bool equal_car_performance, std::string_view display_name);

// Fills a zeroed frame from the kept values.
void fill_f1_frame(const F1Values& values, recorder::TelemetryFrame& frame);

}  // namespace korvat::games::f1
