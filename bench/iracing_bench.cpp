// Conversion of a one-hour .ibt file (216,000 records at 60 Hz) with a consumer that drains the
// recorder's channel as the synchronizer would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "games/iracing/iracing_recorder.h"
#include "runtime/log.h"

namespace {

namespace fs = std::filesystem;
using namespace korvat;
using namespace korvat::games::iracing;

// One entry of the variable table: its name and the type code written into its variable header.
struct Var {
  const char* name;
  std::int32_t type;
};

// The variables the converter reads, with the sim's types.
const Var VARS[] = {
    {"SessionTime", IRSDK_DOUBLE}, {"SessionNum", IRSDK_INT}, {"SessionFlags", IRSDK_BITFIELD},
    {"Lap", IRSDK_INT}, {"LapDistPct", IRSDK_FLOAT}, {"LapCurrentLapTime", IRSDK_FLOAT},
    {"LapLastLapTime", IRSDK_FLOAT}, {"Speed", IRSDK_FLOAT}, {"VelocityX", IRSDK_FLOAT},
    {"VelocityY", IRSDK_FLOAT}, {"VelocityZ", IRSDK_FLOAT}, {"YawNorth", IRSDK_FLOAT},
    {"Lat", IRSDK_DOUBLE}, {"Lon", IRSDK_DOUBLE}, {"Alt", IRSDK_FLOAT}, {"Pitch", IRSDK_FLOAT},
    {"Roll", IRSDK_FLOAT}, {"SteeringWheelAngle", IRSDK_FLOAT},
    {"SteeringWheelAngleMax", IRSDK_FLOAT}, {"Throttle", IRSDK_FLOAT}, {"Brake", IRSDK_FLOAT},
    {"Clutch", IRSDK_FLOAT}, {"Gear", IRSDK_INT}, {"RPM", IRSDK_FLOAT},
    {"dcBrakeBias", IRSDK_FLOAT}, {"HandbrakeRaw", IRSDK_FLOAT}, {"LFbrakeTemp", IRSDK_FLOAT},
    {"RFbrakeTemp", IRSDK_FLOAT}, {"LRbrakeTemp", IRSDK_FLOAT}, {"RRbrakeTemp", IRSDK_FLOAT},
    {"LFshockDefl", IRSDK_FLOAT}, {"RFshockDefl", IRSDK_FLOAT}, {"LRshockDefl", IRSDK_FLOAT},
    {"RRshockDefl", IRSDK_FLOAT}, {"LFshockVel", IRSDK_FLOAT}, {"RFshockVel", IRSDK_FLOAT},
    {"LRshockVel", IRSDK_FLOAT}, {"RRshockVel", IRSDK_FLOAT}, {"LFrideHeight", IRSDK_FLOAT},
    {"RFrideHeight", IRSDK_FLOAT}, {"LRrideHeight", IRSDK_FLOAT}, {"RRrideHeight", IRSDK_FLOAT},
    {"LFspeed", IRSDK_FLOAT}, {"RFspeed", IRSDK_FLOAT}, {"LRspeed", IRSDK_FLOAT},
    {"RRspeed", IRSDK_FLOAT}, {"AirTemp", IRSDK_FLOAT}, {"TrackTempCrew", IRSDK_FLOAT},
    {"WindVel", IRSDK_FLOAT}, {"WindDir", IRSDK_FLOAT}, {"Precipitation", IRSDK_FLOAT},
    {"FuelLevelPct", IRSDK_FLOAT}, {"ManifoldPress", IRSDK_FLOAT}, {"DRSStatus", IRSDK_INT},
    {"EngineWarnings", IRSDK_BITFIELD}, {"PlayerTireCompound", IRSDK_INT},
    {"PlayerTrackSurface", IRSDK_INT}, {"OnPitRoad", IRSDK_BOOL},
    {"PlayerCarMyIncidentCount", IRSDK_INT},
};
// 216,000 records at 60 per second make 3,600 s, one hour.
constexpr std::int32_t RECORDS = 216000;
constexpr std::int32_t TICK = 60;

template <class T>
void put(std::vector<char>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// An hour of 90 s laps on a three-sector track; each value 8 bytes wide for simplicity.
fs::path make_file() {
  // The file has a fixed name in the temp directory, so each make_file call truncates and rewrites
  // it.
  const auto path = fs::temp_directory_path() / "korvat-iracing-bench.ibt";
  const std::string info =
      "WeekendInfo:\n TrackDisplayName: Bench\n TrackLength: 4.0 km\nSplitTimeInfo:\n Sectors:\n"
      " - SectorStartPct: 0.0\n - SectorStartPct: 0.33\n - SectorStartPct: 0.66\n";
  // With the 59 entries of VARS a record is 472 bytes, the variable headers end at byte 8,640
  // where the info text starts, and the records take 101,952,000 bytes after it.
  const std::size_t n = std::size(VARS);
  const std::int32_t record_length = static_cast<std::int32_t>(n * 8);
  const std::int32_t info_offset = static_cast<std::int32_t>(144 + 144 * n);
  // The extra byte after the info text stays zero from the buffer's zero fill, so the text is
  // terminated.
  const std::int32_t data_offset = info_offset + static_cast<std::int32_t>(info.size()) + 1;
  std::vector<char> head(static_cast<std::size_t>(data_offset), 0);
  put<std::int32_t>(head, 8, TICK);
  put<std::int32_t>(head, 16, static_cast<std::int32_t>(info.size()));
  put<std::int32_t>(head, 20, info_offset);
  put<std::int32_t>(head, 24, static_cast<std::int32_t>(n));
  put<std::int32_t>(head, 28, 144);
  put<std::int32_t>(head, 36, record_length);
  put<std::int32_t>(head, 52, data_offset);
  put<std::int64_t>(head, 112, 1700000000);
  put<std::int32_t>(head, 140, RECORDS);
  for (std::size_t i = 0; i < n; ++i) {
    // Each variable header is 144 bytes: type at 0, the value's byte offset within a record at 4,
    // and the name at 16; a name under 128 bytes keeps a zero terminator from the fill.
    put<std::int32_t>(head, 144 + 144 * i, VARS[i].type);
    put<std::int32_t>(head, 144 + 144 * i + 4, static_cast<std::int32_t>(i * 8));
    std::memcpy(head.data() + 144 + 144 * i + 16, VARS[i].name, std::strlen(VARS[i].name));
  }
  std::memcpy(head.data() + info_offset, info.data(), info.size());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::vector<char> rec(static_cast<std::size_t>(record_length), 0);
  // Records are generated one at a time and streamed out, so memory stays at one record however
  // many are written.
  for (std::int32_t i = 0; i < RECORDS; ++i) {
    const double t = static_cast<double>(i) / TICK;
    // Example: record 6,000 is t = 100 s and laps = 1.111, giving Lap 2, LapDistPct 0.111,
    // LapCurrentLapTime 10 s and LapLastLapTime 90 + 1 × 0.001 = 90.001.
    const double laps = t / 90.0;
    // Bools write one byte and floats and ints four, so clearing the record keeps the unused bytes
    // of each 8-byte slot zero.
    std::fill(rec.begin(), rec.end(), 0);
    for (std::size_t v = 0; v < n; ++v) {
      const std::string_view name = VARS[v].name;
      // Any variable not named below gets 0.5, which the integer case truncates to 0.
      double value = 0.5;
      if (name == "SessionTime") value = t;
      else if (name == "Lap") value = 1 + static_cast<int>(laps);
      else if (name == "LapDistPct") value = laps - static_cast<int>(laps);
      else if (name == "LapCurrentLapTime") value = (laps - static_cast<int>(laps)) * 90.0;
      else if (name == "LapLastLapTime") value = t > 91.0 ? 90.0 + static_cast<int>((t - 1) / 90.0) * 1e-3 : 0;
      else if (name == "PlayerTrackSurface") value = 3;
      else if (name == "SessionNum" || name == "SessionFlags" || name == "OnPitRoad") value = 0;
      // The type chooses the stored width; bitfields and ints both fall to the default case as
      // 32-bit ints.
      switch (VARS[v].type) {
        case IRSDK_DOUBLE: put<double>(rec, v * 8, value); break;
        case IRSDK_FLOAT: put<float>(rec, v * 8, static_cast<float>(value)); break;
        case IRSDK_BOOL: rec[v * 8] = static_cast<char>(value != 0); break;
        default: put<std::int32_t>(rec, v * 8, static_cast<std::int32_t>(value)); break;
      }
    }
    f.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  }
  return path;
}

void BM_ConvertOneHourFile(benchmark::State& state) {
  // The file is built once per process, on the first call, and reused by every iteration.
  static const fs::path file = make_file();
  std::size_t peak = 0;
  for (auto _ : state) {
    auto [tx, rx] = make_channel<recorder::TelemetryEvent>();
    auto rec = std::make_shared<recorder::TelemetryRecorder>("/tmp/sessions",
                                                             recorder::FramePool::create(), tx);
    std::atomic<bool> done{false};
    // The consumer owns the receiver; peak is written only here and read after join, which orders
    // the accesses.
    std::thread consumer([&, r = std::move(rx)]() mutable {
      // The sender stays alive in tx and in the recorder, so the channel never closes; the loop
      // ends only once done is set and the queue is empty, draining whatever the conversion left
      // behind.
      while (!done.load() || r.len() > 0) {
        peak = std::max(peak, r.len());
        (void)r.recv_timeout(std::chrono::milliseconds(5));
      }
    });
    ShutdownToken token;
    auto st = convert_ibt_file(token, *rec, file);
    // done is set only after convert_ibt_file returns, so the consumer keeps draining for the
    // whole conversion.
    done = true;
    consumer.join();
    if (!st.ok()) state.SkipWithError(st.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * RECORDS,
                         benchmark::Counter::kIsRate);
  state.counters["peak_queue"] = static_cast<double>(peak);
}
// Real time is measured because the work spans the converting thread and the consumer thread.
BENCHMARK(BM_ConvertOneHourFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
