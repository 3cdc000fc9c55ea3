#pragma once
// What every system scenario checks: the laps that reached the service against the laps the
// games drove, and the session store on disk.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "fixtures/agent_games.h"
#include "fixtures/mock_service.h"
#include "support/agent_run.h"
#include "support/lap_readers.h"

namespace korvat::testing {

// Each expected lap exactly once among `accepted` and nothing else; every session's laps in
// ascending order; each body read by DuckDB and cbor2 holds the lap's frames and header.
void expect_laps_arrived_once(const std::vector<UploadedLap>& accepted,
                              const std::vector<ExpectedLap>& expected,
                              const std::filesystem::path& scratch);

// Each expected lap listed once in a session.json of the store with its whole lap file, and
// the file's table and header as the lap's.
void expect_laps_stored(const StoreView& store, const std::vector<ExpectedLap>& expected);

// Every lap file in the store readable by both readers (format byte 2, header, table); the
// reports, for the caller's own checks.
std::vector<LapFileReport> expect_store_files_whole(const StoreView& store);

// Waits (bounded) until the mock recorded `count` upload requests.
bool wait_for_uploads(const MockService& service, std::size_t count, std::chrono::milliseconds timeout);

// Runs `work` on its own thread; joined at the end of the scope.
class Background {
 public:
  explicit Background(std::function<void()> work) : thread_(std::move(work)) {}
  ~Background() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

template <class... Lists>
std::vector<ExpectedLap> all_laps(const Lists&... lists) {
  std::vector<ExpectedLap> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

}  // namespace korvat::testing
