/*
 * Exercises the collector that turns finished .ibt telemetry files into recorder events, its
 * ledger of processed file names and the helpers it calls. CollectorRig builds a temporary
 * documents tree, a recorder rig and a step clock whose waits drain the recorder, so each run
 * stops at a known point once the sim probe has been asked twice. Later tests cover the first run,
 * which records existing files without converting them except one still being written. They also
 * cover ledger format and errors, listing order, readiness checks, sim start and stop detection,
 * writer-queue back pressure and corrupted input.
 */
#include "games/iracing/ibt_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "fixtures/ibt_builder.h"
#include "fixtures/ibt_harness.h"
#include "games/iracing/ibt_ledger.h"
#include "games/iracing/iracing_recorder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace korvat::games::iracing {
namespace {

namespace fs = std::filesystem;
using Transcript = std::vector<std::string>;

// Reads raw bytes so byte-exact checks, such as a CRLF kept in the ledger, see exactly what is on
// disk.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Truncates any earlier content, so a repeated write replaces the file instead of appending to it.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Sorting lets a test compare the ledger's lines without relying on the order the files were
// remembered in.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A late-start lap, two full laps whose sim lap time arrives 1 s after the line, a partial lap.
testing::IbtBuilder session_file() {
  // The first lap starts part way round and lap 4 stops short, so only laps 2 and 3 produce lap
  // lines in SESSION_FILE_EVENTS.
  testing::IbtBuilder b;
  b.tick_rate = 10;
  testing::LapTrace trace(10, 1000.0);
  trace.drive(1, 0.5125, 1.0, 60.0)
      .drive(2, 0.0, 1.0, 60.0)
      .drive(3, 0.0, 1.0, 61.0)
      .drive(4, 0.0, 0.4, 60.0);
  b.add_records(trace.samples());
  return b;
}

// Expected transcript for session_file(): a start line, frame counts between events, a drop, the
// two full laps at 60 and 61 s, and the end.
const Transcript SESSION_FILE_EVENTS = {
    "start 20231114-221320.0000-iRacing Watkins Glen International|Boot|Mazda MX-5|MX5 Cup|practice",
    "frames 293",
    "drop",
    "frames 600",
    "lap 2 60.000 valid [21.060,21.060,17.880]",
    "frames 610",
    "lap 3 61.000 valid [21.411,21.411,18.178]",
    "frames 240",
    "end",
};

// Documents/iRacing/telemetry under a temp dir, and a data directory with a sessions folder.
struct CollectorRig {
  // rig is declared after tmp, so the temporary directory already exists when the sessions path is
  // built here; the sessions folder sits in the same data folder as ledger().
  CollectorRig() : rig(tmp / "data" / "sessions") {
    fs::create_directories(telemetry);
    fs::create_directories(tmp / "data");
    // Each clock wait first flushes queued recorder events and only then calls the test hook, so a
    // hook sees everything written before it.
    clock.on_wait = [this](std::chrono::nanoseconds d) {
      rig.drain();
      if (on_wait) on_wait(d);
    };
  }

  fs::path ledger() const { return tmp / "data" / "iracing_ibt_processed.txt"; }

  // One run of the collector: the sim is not running; the run ends at the first probe of the
  // wait for the sim to start again (or earlier, when a test cancels).
  void run() {
    ShutdownToken token;
    int probes = 0;
    IbtCollectorEnv env;
    env.probe = [&] {
      // Every probe reports the sim as not running; the first answers the collector's opening
      // check, and the second cancels so run_ibt_collector_with returns.
      if (++probes >= 2) token.cancel();
      return SimProbeState{false, 0};
    };
    // Points the collector at the temporary tree instead of the user's documents folder.
    env.iracing_dir = [this] { return std::optional<fs::path>(iracing); };
    env.clock = &clock;
    // Exposes the live token so hooks can cancel mid-conversion; it is cleared afterwards because
    // the token dies with this scope.
    current = &token;
    run_ibt_collector_with(token, rig.recorder, env);
    current = nullptr;
    // Flushes events queued after the last wait, so transcript() holds the whole run.
    rig.drain();
  }

  // Declared first, because every path and the rig below are built from it.
  testing::TempDir tmp;
  fs::path iracing = tmp / "Documents" / "iRacing";
  fs::path telemetry = iracing / "telemetry";
  testing::RecorderRig rig;
  testing::StepClock clock;
  // Optional hook that runs after the drain on each wait.
  std::function<void(std::chrono::nanoseconds)> on_wait;
  // Null outside run(); hooks must check it before cancelling.
  const ShutdownToken* current = nullptr;
};

TEST(IbtCollector, ConvertsANewFileIntoTheRecorderEventsOnce) {
  testing::LogCapture logs;
  CollectorRig c;
  // An existing, empty ledger means this is not a first run, so the new file is converted instead
  // of being recorded as already present.
  write(c.ledger(), "");
  // Disk logging starts switched off, so the run's rewrite of app.ini is visible; the other key is
  // left as it was.
  write(c.iracing / "app.ini", "[Misc]\nirsdkEnableDisk=0\nirsdkAutoLogDisk=1\n");
  const fs::path file = c.telemetry / "mx5_glen 2023-11-14.ibt";
  session_file().write(file);

  c.run();
  EXPECT_EQ(c.rig.transcript(), SESSION_FILE_EVENTS);
  EXPECT_TRUE(logs.contains("Waiting for iRacing..."));
  EXPECT_TRUE(logs.contains("iRacing: Converting " + file.string()));
  // The ledger stores bare file names, one per line, not full paths.
  EXPECT_EQ(read(c.ledger()), "mx5_glen 2023-11-14.ibt\n");
  EXPECT_EQ(read(c.iracing / "app.ini"), "[Misc]\nirsdkEnableDisk=1\nirsdkAutoLogDisk=1\n");

  // A second run over the same folder finds the name in the ledger and emits nothing.
  c.rig.events.clear();
  logs.clear();
  c.run();
  EXPECT_TRUE(c.rig.events.empty());
  EXPECT_EQ(logs.count("iRacing: Converting " + file.string()), 0u);
}

TEST(IbtCollector, FirstRunRecordsOpenableFilesAndConvertsTheOneStillBeingWritten) {
  testing::LogCapture logs;
  CollectorRig c;
  // No ledger exists, so this is a first run; files that can be opened now are remembered without
  // being converted.
  for (const char* name : {"a.ibt", "b.ibt", "c.ibt"}) session_file().write(c.telemetry / name);
  const fs::path held = c.telemetry / "d.ibt";
  session_file().write(held);
  // The open append stream makes d.ibt unopenable during the first-run scan, so it is left for
  // conversion instead of being remembered.
  auto writer = std::make_unique<std::ofstream>(held, std::ios::binary | std::ios::app);
  c.on_wait = [&](std::chrono::nanoseconds) { writer.reset(); };  // the sim closes the file

  c.run();
  // Only the three openable files count as existing; d.ibt is not among them.
  EXPECT_TRUE(logs.contains("iRacing: 3 existing telemetry files will not be uploaded"));
  EXPECT_EQ(logs.count("iRacing: Converting " + held.string()), 1u);
  EXPECT_EQ(logs.count("iRacing: Converting " + (c.telemetry / "a.ibt").string()), 0u);
  EXPECT_EQ(c.rig.transcript(), SESSION_FILE_EVENTS);
  // d.ibt joins the ledger after its conversion, next to the three remembered at the start.
  EXPECT_EQ(sorted_lines(read(c.ledger())),
            (std::vector<std::string>{"a.ibt", "b.ibt", "c.ibt", "d.ibt"}));
}

TEST(IbtCollector, FirstRunWithoutTelemetryFolderWritesAnEmptyLedger) {
  testing::LogCapture logs;
  CollectorRig c;
  // A missing telemetry folder counts as zero existing files, and the ledger is still created, so
  // the next run is not a first run.
  fs::remove_all(c.telemetry);
  c.run();
  EXPECT_TRUE(logs.contains("iRacing: 0 existing telemetry files will not be uploaded"));
  EXPECT_TRUE(fs::exists(c.ledger()));
  EXPECT_EQ(read(c.ledger()), "");
}

TEST(IbtCollector, InvalidLedgerStopsTheCollector) {
  testing::LogCapture logs;
  CollectorRig c;
  // The bytes on the second line are not valid UTF-8, so loading the ledger fails.
  write(c.ledger(), "a.ibt\n\xC3(\n");
  session_file().write(c.telemetry / "x.ibt");
  ShutdownToken token;
  // After a ledger failure the collector only sleeps in one-hour waits and never probes the sim;
  // the first such wait cancels.
  c.clock.on_wait = [&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::hours(1));
    token.cancel();
  };
  // Built by hand instead of through CollectorRig::run, so no probe counter can cancel; only the
  // hour-long wait stops the run.
  IbtCollectorEnv env{[] { return SimProbeState{}; },
                      [&] { return std::optional<fs::path>(c.iracing); }, &c.clock};
  run_ibt_collector_with(token, c.rig.recorder, env);
  EXPECT_TRUE(logs.contains(
      "iRacing: Failed to open the processed files list: stream did not contain valid UTF-8"));
  // The collector never reached the stage that waits for the sim, and no file was converted.
  EXPECT_FALSE(logs.contains("Waiting for iRacing..."));
  c.rig.drain();
  EXPECT_TRUE(c.rig.events.empty());
}

TEST(IbtCollector, NoDocumentsFolderIdlesWithoutAMessage) {
  testing::LogCapture logs;
  testing::StepClock clock;
  ShutdownToken token;
  // The first wait cancels, so exactly one wait shows the collector idled instead of returning at
  // once or looping without waiting.
  clock.on_wait = [&](std::chrono::nanoseconds) { token.cancel(); };
  testing::RecorderRig rig;
  // An empty documents path leaves the collector idle and logs nothing.
  run_ibt_collector_with(token, rig.recorder,
                         IbtCollectorEnv{[] { return SimProbeState{}; },
                                         [] { return std::optional<fs::path>(); }, &clock});
  EXPECT_EQ(clock.waits, 1u);
  EXPECT_EQ(logs.count("Waiting for iRacing..."), 0u);
}

TEST(IbtCollector, FailedConversionIsLoggedAndRememberedAndACancelledOneIsNot) {
  testing::LogCapture logs;
  CollectorRig c;
  // The expected "old.ibt\nbad.ibt\n" shows that a line end is added before appending to a ledger
  // lacking one.
  write(c.ledger(), "old.ibt");  // no final line end
  auto bad = session_file();
  // An offset of 143 is rejected as a bad data offset, so this conversion fails with that message.
  bad.data_offset = 143;
  bad.write(c.telemetry / "bad.ibt");
  c.run();
  EXPECT_TRUE(logs.contains("iRacing: Failed to convert " + (c.telemetry / "bad.ibt").string() +
                            ": bad .ibt data offset"));
  // A failed file is still remembered, so later runs do not retry it.
  EXPECT_EQ(read(c.ledger()), "old.ibt\nbad.ibt\n");

  // Stopped during the conversion: the file stays out of the ledger.
  session_file().write(c.telemetry / "stopped.ibt");
  c.rig.events.clear();
  // 10 ms is the writer-queue poll interval seen in WriterQueueBackPressure; the first such wait
  // during conversion cancels the run's token.
  c.on_wait = [&](std::chrono::nanoseconds d) {
    if (d == std::chrono::milliseconds(10) && c.current) c.current->cancel();
  };
  // Replacing the rig's hook removes the draining, so the queue never empties and the conversion
  // waits until it is cancelled.
  c.clock.on_wait = [&](std::chrono::nanoseconds d) { c.on_wait(d); };  // no draining
  c.run();
  EXPECT_TRUE(logs.contains("iRacing: Converting " + (c.telemetry / "stopped.ibt").string()));
  EXPECT_EQ(read(c.ledger()), "old.ibt\nbad.ibt\n");
  // A cancellation is not logged as a conversion failure.
  EXPECT_EQ(logs.count("iRacing: Failed to convert " + (c.telemetry / "stopped.ibt").string() +
                       ": cancelled"),
            0u);
}

TEST(IbtLedger, LoadsLinesAsTheyStand) {
  testing::TempDir dir;
  // Mixed CRLF, a leading space and no final line end: the CR is stripped but the space is kept,
  // so " b.ibt" matches and "b.ibt" does not.
  write(dir / "l.txt", "a.ibt\r\n b.ibt\nc.ibt");
  auto ledger = IbtLedger::load(dir / "l.txt", dir / "none");
  ASSERT_TRUE(ledger.ok());
  EXPECT_TRUE(ledger->contains("a.ibt"));
  EXPECT_TRUE(ledger->contains(" b.ibt"));
  EXPECT_TRUE(ledger->contains("c.ibt"));
  EXPECT_FALSE(ledger->contains("b.ibt"));
  // remember supplies the missing final line end before appending, leaving the earlier bytes as
  // they were.
  ASSERT_TRUE(ledger->remember("d.ibt").ok());
  EXPECT_EQ(read(dir / "l.txt"), "a.ibt\r\n b.ibt\nc.ibt\nd.ibt\n");
}

TEST(IbtLedger, OpenFailureOtherThanMissingIsAnError) {
  testing::TempDir dir;
  // A directory at the ledger path fails to open with an error other than not-found, and that
  // error is returned instead of being treated as a first run.
  fs::create_directory(dir / "l.txt");
  auto ledger = IbtLedger::load(dir / "l.txt", dir.path());
  ASSERT_FALSE(ledger.ok());
  EXPECT_EQ(ledger.error().message, "Is a directory (os error 21)");
}

TEST(IbtLedger, LivesInTheDataDirectory) {
  // The ledger goes in the parent of the sessions folder; a bare relative name has no parent, so
  // it goes inside that folder.
  EXPECT_EQ(IbtLedger::path_for("/data/sessions"), fs::path("/data/iracing_ibt_processed.txt"));
  EXPECT_EQ(IbtLedger::path_for("sessions"), fs::path("sessions/iracing_ibt_processed.txt"));
}

TEST(IbtCollector, ListsIbtFilesOldestFirstThenByPath) {
  testing::TempDir dir;
  // Matching ignores case but needs exactly the .ibt extension; ".ibt" alone has no extension as a
  // path, and d.ibtx, e.ib and f.txt are left out.
  for (const char* n : {"b.ibt", "a.IBT", "c.ibt", "d.ibtx", "e.ib", ".ibt", "f.txt"})
    write(dir / n, "x");
  // A directory with the extension is listed too, since only the name is checked.
  fs::create_directory(dir / "g.ibt");
  const auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir / "b.ibt", t);
  fs::last_write_time(dir / "a.IBT", t);
  fs::last_write_time(dir / "c.ibt", t - std::chrono::minutes(5));
  fs::last_write_time(dir / "g.ibt", t + std::chrono::minutes(5));
  // Oldest modified time comes first; a.IBT precedes b.ibt because equal times fall back to path
  // order.
  EXPECT_EQ(list_ibt_files(dir.path()),
            (std::vector<fs::path>{dir / "c.ibt", dir / "a.IBT", dir / "b.ibt", dir / "g.ibt"}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_ibt_files(dir / "missing").empty());
  // Entries whose metadata or name cannot be read as text are listed all the same: a link to
  // nothing (no modified time: the epoch) and a name that is no UTF-8.
  fs::create_symlink(dir / "nowhere", dir / "l.ibt");
  write(dir / "x\xFF.iBt", "x");
  fs::last_write_time(dir / "x\xFF.iBt", t + std::chrono::minutes(10));
  EXPECT_EQ(list_ibt_files(dir.path()),
            (std::vector<fs::path>{dir / "l.ibt", dir / "c.ibt", dir / "a.IBT", dir / "b.ibt",
                                   dir / "g.ibt", dir / "x\xFF.iBt"}));
  // The name is converted lossily, so the byte that is not UTF-8 becomes a replacement sequence
  // instead of causing a failure.
  EXPECT_EQ(file_name_string(dir / "x\xFF.ibt"), "x\xEF\xBF\xBD.ibt");
  // A path ending in a separator has no file name, so the result is empty.
  EXPECT_EQ(file_name_string("/a/b/"), "");
}

TEST(IbtCollector, OpenableMeansNoWriterHoldsTheFile) {
  testing::TempDir dir;
  write(dir / "f.ibt", "data");
  EXPECT_TRUE(is_file_openable(dir / "f.ibt"));
  {
    // An open append stream counts as a writer, so the file is not openable until the stream
    // closes.
    std::ofstream writer(dir / "f.ibt", std::ios::app);
    EXPECT_FALSE(is_file_openable(dir / "f.ibt"));
  }
  EXPECT_TRUE(is_file_openable(dir / "f.ibt"));
  // Missing files and directories are not openable either.
  EXPECT_FALSE(is_file_openable(dir / "missing.ibt"));
  fs::create_directory(dir / "d.ibt");
  EXPECT_FALSE(is_file_openable(dir / "d.ibt"));
}

TEST(IbtCollector, FileStillInUseIsGivenUpForThisPass) {
  testing::LogCapture logs;
  testing::TempDir dir;
  testing::StepClock clock;
  write(dir / "f.ibt", "data");
  // The writer stays open for the whole test, so every probe fails.
  std::ofstream writer(dir / "f.ibt", std::ios::app);
  ShutdownToken token;
  EXPECT_FALSE(wait_file_complete(token, dir / "f.ibt", clock));
  // The first probe needs no wait, so IBT_UNOPENABLE_PROBE_LIMIT probes take one wait fewer.
  EXPECT_EQ(clock.waits, static_cast<std::size_t>(IBT_UNOPENABLE_PROBE_LIMIT - 1));
  EXPECT_TRUE(logs.contains("iRacing: " + (dir / "f.ibt").string() +
                            " is still in use, it is tried again in the next pass"));
}

TEST(IbtCollector, GrowingFileIsCompleteOnceItsSizeHolds) {
  testing::TempDir dir;
  testing::StepClock clock;
  write(dir / "f.ibt", "a");
  int grow = 2;
  clock.on_wait = [&](std::chrono::nanoseconds) {
    // The file grows on the first two waits; after the third the size matches the previous probe,
    // so it counts as complete after three waits.
    if (grow-- > 0) std::ofstream(dir / "f.ibt", std::ios::app) << "more";
  };
  ShutdownToken token;
  EXPECT_TRUE(wait_file_complete(token, dir / "f.ibt", clock));
  EXPECT_EQ(clock.waits, 3u);
}

// Replays its states in order and then keeps returning the last one, so a short script stands for
// an endless probe.
struct ProbeScript {
  std::vector<SimProbeState> states;
  std::size_t next = 0;
  SimProbeState operator()() { return states.at(std::min(next++, states.size() - 1)); }
};

TEST(IbtCollector, SimWaitsCompareTicksOneIntervalApart) {
  testing::StepClock clock;
  ShutdownToken token;
  // state carries the last probe from one call to the next, so later waits depend on earlier ones.
  SimProbeState state;

  // Not running: at once.
  auto off = std::make_shared<ProbeScript>(ProbeScript{{{false, 0}}});
  EXPECT_TRUE(wait_iracing_stopped(token, state, [off] { return (*off)(); }, clock));
  EXPECT_EQ(clock.waits, 0u);

  // Running and advancing, then frozen: stopped after the tick holds for one interval.
  auto ticks = std::make_shared<ProbeScript>(
      ProbeScript{{{true, 10}, {true, 20}, {true, 30}, {true, 30}}});
  EXPECT_TRUE(wait_iracing_stopped(token, state, [ticks] { return (*ticks)(); }, clock));
  EXPECT_EQ(clock.waits, 3u);
  EXPECT_EQ(state, (SimProbeState{true, 30}));

  // A tick unchanged since the last wait's probe is not taken as stopped at the first look.
  clock.waits = 0;
  auto same = std::make_shared<ProbeScript>(ProbeScript{{{true, 30}, {true, 30}}});
  EXPECT_TRUE(wait_iracing_stopped(token, state, [same] { return (*same)(); }, clock));
  EXPECT_EQ(clock.waits, 1u);

  // Started: a connected probe whose tick moved.
  clock.waits = 0;
  // The first 30 equals the stored tick, so it is no start, and the two disconnected probes are
  // none either; the tick 5 after the third wait is the start.
  auto start = std::make_shared<ProbeScript>(
      ProbeScript{{{true, 30}, {false, 0}, {false, 0}, {true, 5}}});
  EXPECT_TRUE(wait_iracing_running(token, state, [start] { return (*start)(); }, clock));
  EXPECT_EQ(clock.waits, 3u);

  // With the token already cancelled, both waits return false at once, although the script reports
  // a running sim.
  token.cancel();
  auto never = std::make_shared<ProbeScript>(ProbeScript{{{true, 5}}});
  EXPECT_FALSE(wait_iracing_running(token, state, [never] { return (*never)(); }, clock));
  EXPECT_FALSE(wait_iracing_stopped(token, state, [never] { return (*never)(); }, clock));
}

TEST(IbtCollector, WriterQueueBackPressure) {
  testing::RecorderRig rig;
  testing::StepClock clock;
  ShutdownToken token;
  {
    // start_session is called with the recorder's mutex held; the session handle ends at the close
    // of the block, leaving its start and end events queued.
    auto lock = std::unique_lock(rig.recorder->mutex());
    auto s = rig.recorder->start_session(recorder::GameKind::IRacing, "", "", "", "",
                                         recorder::SessionType::Practice);
    ASSERT_TRUE(s.ok());
  }  // start and end: two events waiting
  // Two queued events already meet a limit of 2, so no wait happens.
  EXPECT_TRUE(wait_for_writer_queue(token, *rig.recorder, 2, clock).ok());
  EXPECT_EQ(clock.waits, 0u);
  // Each 10 ms poll drains the queue, so a limit of 0 is met after one wait.
  clock.on_wait = [&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(10));
    rig.drain();
  };
  EXPECT_TRUE(wait_for_writer_queue(token, *rig.recorder, 0, clock).ok());
  EXPECT_EQ(clock.waits, 1u);
  // A cancelled token fails the wait with "cancelled" even though the empty queue already meets
  // the limit.
  token.cancel();
  auto cancelled = wait_for_writer_queue(token, *rig.recorder, 0, clock);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "cancelled");
}

TEST(IbtCollector, DocumentsFolderFromTheEnvironment) {
  // Saved so the process environment is restored for later tests.
  const char* saved = std::getenv("XDG_DOCUMENTS_DIR");
  std::string keep = saved ? saved : "";
  ::setenv("XDG_DOCUMENTS_DIR", "/home/driver/Docs", 1);
  // The documents folder comes from XDG_DOCUMENTS_DIR, with the fixed subfolder name appended.
  EXPECT_EQ(iracing_documents_dir(), fs::path("/home/driver/Docs/iRacing"));
  if (saved) ::setenv("XDG_DOCUMENTS_DIR", keep.c_str(), 1);
  else ::unsetenv("XDG_DOCUMENTS_DIR");
}

TEST(IbtCollector, RandomCorruptionGivesErrorsNotCrashes) {
  testing::TempDir dir;
  auto b = session_file();
  const auto pristine = b.bytes();
  // A fixed seed gives the same corruptions on every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  testing::StepClock clock;
  testing::RecorderRig rig;
  clock.on_wait = [&](std::chrono::nanoseconds) {
    rig.drain();
    rig.events.clear();
  };
  ShutdownToken token;
  int failures = 0;
  for (int round = 0; round < 150; ++round) {
    auto bytes = pristine;
    // Each round replaces one to sixteen bytes.
    const int flips = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < flips; ++i) {
      // Mostly the header area, where a damaged value does most harm.
      std::size_t at = (rng() % 4 != 0) ? rng() % 2048 : rng() % bytes.size();
      // Clamping keeps a position inside the buffer when the file is shorter than 2048 bytes.
      bytes[std::min(at, bytes.size() - 1)] = static_cast<std::uint8_t>(rng());
    }
    // Every tenth round also cuts the file to a random shorter length, possibly zero.
    if (round % 10 == 0) bytes.resize(rng() % bytes.size());
    write(dir / "f.ibt", std::string(bytes.begin(), bytes.end()));
    // Clock waits drain and discard events, so the writer queue never holds up the conversion.
    auto st = convert_ibt_file(token, *rig.recorder, dir / "f.ibt", clock);
    if (!st.ok()) ++failures;
    rig.drain();
    rig.events.clear();
  }
  // At least one of the 150 corrupted files must fail; every round must also return instead of
  // crashing.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace korvat::games::iracing
