#pragma once
// Turns the records of one .ibt file into recorder calls as if the session were driven now:
// a session per session number, line and sector crossings between two records, lap times
// settled by the sim's own lap time (or after 3 s), dropped and invalid laps, one frame a record.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "games/iracing/ibt_file.h"
#include "games/iracing/session_info.h"
#include "recorder/telemetry_recorder.h"
#include "runtime/clock.h"
#include "runtime/shutdown_token.h"

namespace korvat::games::iracing {

// Lap timing as the sim reports it, shown in the lap completion debug line.
struct IracingLapTiming {
  std::optional<double> last_lap_time;     // when above 0
  std::optional<double> current_lap_time;  // when not negative
};
std::string debug_text(const IracingLapTiming& timing);

class IracingRecorder {
 public:
  IracingRecorder(recorder::TelemetryRecorder& recorder, const IbtVars& vars,
                  const IbtSessionInfo& info);
  ~IracingRecorder();
  IracingRecorder(const IracingRecorder&) = delete;
  IracingRecorder& operator=(const IracingRecorder&) = delete;

  // The record steps for one record stamped `time`; a recorder error ends the conversion.
  Status on_record(RecordBytes record, recorder::UtcTime time);
  // Settles the pending lap once its time is known; forced with (false, any, +infinity).
  Status finish_lap(bool has_last_lap_time, double last_lap_time, double now);
  // Forced settling, then the session's end; a settling failure is logged, not returned.
  void save_last_lap();

 private:
  struct Values;
  struct Weather {
    double ambient = 0, track = 0, wind_speed = 0, wind_x = 0, wind_y = 0, rain = 0;
  };
  struct WeatherSums {
    std::uint64_t count = 0;
    Weather sum;
  };
  struct PendingLap {
    recorder::LapHeader header;
    std::vector<recorder::PooledFrame> frames;
    double computed_time = 0;
    std::uint32_t last_sector_index = 0;
    double last_sector_time = 0;
    double crossing_record_time = 0;
    std::uint32_t completed_lap = 0;
    std::uint32_t next_lap = 0;
    bool valid = false;
    double last_lap_time_before = 0;
    bool last_lap_time_before_positive = false;
  };

  Values read_values(RecordBytes record) const;
  Status open_session_for(std::int32_t session_num, recorder::UtcTime time);
  Status cross_sector_lines(const Values& v);
  Status cross_start_finish_line(const Values& v);
  void update_validity(const Values& v);
  Status emit_frame(const Values& v);
  recorder::LapHeader lap_header(const Values& crossing) const;
  static Weather weather_of(const Values& v);

  recorder::TelemetryRecorder& recorder_;
  IbtVars vars_;

  IbtSessionInfo info_;
  PlayerCar player_;

  recorder::SessionHandle session_;
  std::int32_t session_num_ = 0;
  bool session_active_ = false;

  std::vector<double> boundaries_;
  std::size_t next_boundary_ = 0;
  double sector_sum_ = 0;
  std::vector<std::pair<std::uint32_t, double>> crossed_;  // reused per record

  double prev_pct_ = 0;
  double prev_time_ = 0;
  std::int64_t prev_lap_ = -1;
  bool prev_llt_positive_ = false;
  double prev_llt_ = 0;

  std::uint32_t lap_number_ = 0;
  double lap_start_ = 0;
  double last_split_ = 0;
  bool valid_ = false;
  bool touched_pit_ = false;
  bool late_start_ = false;
  std::optional<std::int32_t> incident_baseline_;
  bool lap_started_ = false;
  std::uint64_t crossings_ = 0;

  WeatherSums weather_;
  std::optional<GeoOrigin> origin_;
  std::optional<PendingLap> pending_;
};

// Converts one file; success, or the error that ended it (a read, format or recorder error,
// or "cancelled" from the back-pressure wait).
Status convert_ibt_file(const ShutdownToken& token, recorder::TelemetryRecorder& recorder,
                        const std::filesystem::path& path, Clock& clock = system_clock());

}  // namespace korvat::games::iracing
