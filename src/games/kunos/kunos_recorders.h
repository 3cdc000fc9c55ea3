#pragma once
// Sessions, laps, sectors and validity of Assetto Corsa and Competizione, decided poll by poll
// from the pages; each processor lives for a whole collector run.
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "games/collectors.h"
#include "games/kunos/ac_sector_tracker.h"
#include "games/kunos/kunos_frames.h"
#include "games/kunos/lap_reset_detector.h"
#include "recorder/telemetry_recorder.h"

namespace korvat::games::kunos_collector {

// Live polls before a session opens.
inline constexpr std::uint32_t LIVE_POLLS_TO_START = 30;
// A lap joined later than this (ms) is dropped.
inline constexpr std::int32_t LATE_JOIN_MS = 1000;

// What the collector loop needs of a processor.
class KunosProcessor {
 public:
  virtual ~KunosProcessor() = default;
  // One poll turn; the pages' status says whether it is live.
  virtual Status process(const KunosPages& pages) = 0;
  // The collector detached: no live polls counted, the session ended.
  virtual void detach() = 0;
};

// The state shared by both processors.
struct KunosLapState {
  std::uint32_t live_frames = 0;
  recorder::SessionHandle session;
  bool session_active = false;
  std::optional<std::uint32_t> current_lap;
  std::int64_t previous_completed_laps = -1;
  double previous_position = 0;
  bool invalid = false;
  bool pit = false;
  bool late_join = false;
  ac::AcSectorTracker sectors;
  ac::LapResetDetector detector;
};

class AcRecorder final : public KunosProcessor {
 public:
  explicit AcRecorder(RecorderHandle recorder) : recorder_(std::move(recorder)) {}
  Status process(const KunosPages& pages) override;
  void detach() override;

  // Releases the session handle, which ends a running session.
  void reset_session();

  const KunosLapState& state() const { return state_; }

 private:
  friend Status process_ac_frame(AcRecorder& recorder, const KunosPages& pages);
  Status start_session(const KunosPages& pages);
  Status write_sample(const KunosPages& pages, double position, bool hold);

  // Declared first so that it goes last: the recorder handle is released before the session.
  KunosLapState state_;
  RecorderHandle recorder_;
};

// Competizione's lap state byte.
enum class AccLap : std::uint8_t { Running = 0, ToDrop = 1, None = 2 };

struct AccLapState {
  std::optional<std::pair<std::int32_t, std::int32_t>> identity;  // session, sessionIndex
  std::optional<double> distance_base;
  std::optional<std::int32_t> last_current_time;
  float lap_start_distance = 0;
  std::int32_t observed_time = 0;
  std::int32_t sector_mark = 0;
  float last_lap_distance = 0;
  bool valid = true;
  AccLap lap = AccLap::None;
};

class AccRecorder final : public KunosProcessor {
 public:
  explicit AccRecorder(RecorderHandle recorder) : recorder_(std::move(recorder)) {}
  Status process(const KunosPages& pages) override;
  void detach() override;

  void reset_session();

  const KunosLapState& state() const { return state_; }
  const AccLapState& acc_state() const { return acc_; }

 private:
  friend Status process_acc_frame(AccRecorder& recorder, const KunosPages& pages);
  Status start_session(const KunosPages& pages);
  Status write_sample(const KunosPages& pages, double position, bool hold);
  void start_lap_state(const KunosPages& pages);

  KunosLapState state_;
  AccLapState acc_;
  RecorderHandle recorder_;
};

// One poll turn of each game (live or not).
Status process_ac_frame(AcRecorder& recorder, const KunosPages& pages);
Status process_acc_frame(AccRecorder& recorder, const KunosPages& pages);

// Fill one frame and send it, or hold it in the detector.
Status write_ac_sample(const recorder::SessionHandle& session, ac::LapResetDetector& detector,
                       const KunosPages& pages, double position, bool hold);
Status write_acc_sample(const recorder::SessionHandle& session, ac::LapResetDetector& detector,
                        const KunosPages& pages, double position, double base, bool hold);

// The lap time T Competizione reports: iLastTime when within 1 s of the last observed
// iCurrentTime of the lap, else that observed time.
std::int32_t acc_lap_time(std::int32_t last_time, std::int32_t observed_time);

// The line-crossing test of the family: a fall of the position by more than half a lap starts a
// hold (600 frames, or none within 30 frames of a lap change); past 0.02 the window closes.
void test_line_crossing(ac::LapResetDetector& detector, double previous_position,
                        double position);

}  // namespace korvat::games::kunos_collector
