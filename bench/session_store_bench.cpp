// A scan of 1,000 stored laps (the worker scans at every idle step); budget: under 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "synchronizer/disk_storage.h"
#include "synchronizer/session_json.h"

namespace {

namespace fs = std::filesystem;
using namespace korvat;

// Builds a directory of sessions on disk, each with a session.json listing its laps and one small
// placeholder file per lap, and deletes the whole tree on destruction.
class StoredLaps {
 public:
  StoredLaps(int folders, int laps_per_folder) {
    // The random suffix keeps concurrent or leftover runs from sharing a directory.
    root_ = fs::temp_directory_path() /
            fmt::format("korvat-bench-{}", std::random_device{}());
    const fs::path sessions = root_ / "sessions";
    for (int f = 0; f < folders; ++f) {
      // f is zero-padded to six digits, giving each folder a distinct name.
      const fs::path folder = sessions / fmt::format("20250314-{:06}.0000-AMS2", f);
      fs::create_directories(folder);
      synchronizer::SessionMetadataFile record;
      record.session.game = recorder::GameKind::Ams2;
      record.session.car = "Formula Classic Gen 4";
      record.session.track = "Interlagos";
      record.session.tyre_compounds = {"Soft", "Soft", "Soft", "Soft"};
      for (int l = 1; l <= laps_per_folder; ++l) {
        record.laps.push_back(recorder::Lap{static_cast<std::uint32_t>(l), true,
                                            {27.512f, 30.25f, 25.9567f}, 83.7187f});
        std::ofstream(folder / synchronizer::lap_file_name(static_cast<std::uint32_t>(l)))
            << "lap file";
      }
      (void)synchronizer::save_session_file(folder / "session.json", record);
    }
  }
  ~StoredLaps() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path sessions() const { return root_ / "sessions"; }

 private:
  fs::path root_;
};

void BM_ScanStoredLaps(benchmark::State& state) {
  StoredLaps store(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  synchronizer::ScanNotes notes;
  std::size_t found = 0;
  for (auto _ : state) {
    // notes is reused across iterations; found keeps only the last scan's count.
    auto laps = synchronizer::scan_pending_laps(store.sessions(), &notes);
    found = laps.size();
    benchmark::DoNotOptimize(laps);
  }
  state.counters["laps"] = static_cast<double>(found);
}
// Both argument pairs give 1,000 laps, once spread over 100 folders and once one per folder.
BENCHMARK(BM_ScanStoredLaps)->Args({100, 10})->Args({1000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
