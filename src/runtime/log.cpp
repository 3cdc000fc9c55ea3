/*
 * Writes records at Info and above to a current file in the configured directory, optionally
 * copies them to a standard stream, and hands each one to registered observers. start_logger finds
 * the highest numbered file, moves any leftover current file to the next number and opens a fresh
 * one. After that, write rotates whenever the local date from the configured clock differs from
 * the date the file was opened. g_mutex guards the single Logger and all writes, while observers
 * have their own mutex and an atomic count that lets write skip them cheaply. After a rotation, a
 * Cleaner thread deletes all but the five highest-numbered files.
 */
#include "runtime/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "platform/file_open.h"
#include "platform/local_time.h"
#include "platform/terminal.h"
#include "platform/thread.h"

namespace korvat::log {
namespace {

namespace fs = std::filesystem;

constexpr int KEEP_ROTATED_FILES = 5;
constexpr const char* CURRENT_FILE = "korvat_rCURRENT.log";

// Captured during static initialization, so it holds the thread that ran that initialization.
const std::thread::id g_main_thread = std::this_thread::get_id();

// Zero fields mean the local time could not be found; two such dates compare equal, so a failing
// conversion does not force a rotation on every write.
struct LocalDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const LocalDate&) const = default;
};

std::optional<platform::LocalTime> local_tm(std::chrono::system_clock::time_point t) {
  // If this yields 0 for a t half a second before the epoch, 0 lies after t, so the step below
  // moves it back to -1.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates towards zero; keep the second that contains t.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  return platform::local_time(secs);
}

LocalDate local_date(std::chrono::system_clock::time_point t) {
  auto tm = local_tm(t);
  if (!tm) return {};
  return {tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday};
}

// Pads to at least five digits, so n = 7 gives korvat_r00007.log; numbers above 99999 get more
// digits, which numbered_index still accepts.
std::string numbered_name(unsigned n) { return fmt::format("korvat_r{:05}.log", n); }

std::optional<unsigned> numbered_index(const std::string& name) {
  // The whole name must match, so korvat_rCURRENT.log and korvat_r7.log are skipped; a digit run
  // too long for stoul throws and yields nothing.
  static const std::regex pattern(R"(korvat_r(\d{5,})\.log)");
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return std::nullopt;
  try {
    return static_cast<unsigned>(std::stoul(m[1].str()));
  } catch (...) {
    return std::nullopt;
  }
}

// Deletes numbered files beyond the newest five; runs on its own thread and logs nothing.
class Cleaner {
 public:
  // thread_ is declared last, so the mutex, condition variable and flags exist before run() starts
  // on the new thread.
  explicit Cleaner(fs::path dir) : dir_(std::move(dir)), thread_([this] { run(); }) {}
  // Joins only after run() has finished any pending clean, because run returns only when stopping_
  // is set and nothing is pending.
  ~Cleaner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Several requests made before the thread wakes merge into a single pass.
  void request() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    wake_.notify_all();
  }

 private:
  // The lock is released during clean so that request and the destructor do not wait on directory
  // work; a request made during a pass sets pending_ again and causes another pass.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ || stopping_; });
      if (pending_) {
        pending_ = false;
        lock.unlock();
        clean();
        lock.lock();
      }
      if (stopping_ && !pending_) return;
    }
  }
  // Iteration stops at the first error and keeps the files found so far, and removal errors are
  // ignored. Sorting by number from highest to lowest keeps the newest five: with files 0 to 7, it
  // removes 2, 1 and 0.
  void clean() {
    std::error_code ec;
    std::vector<std::pair<unsigned, fs::path>> files;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (auto n = numbered_index(path_to_utf8(it->path().filename()))) files.emplace_back(*n, it->path());
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (std::size_t i = KEEP_ROTATED_FILES; i < files.size(); ++i) fs::remove(files[i].second, ec);
  }

  fs::path dir_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// file stays null when opening failed, but records still reach the standard stream. next_number is
// the number the next rotated file receives. cleaner is null in append-only mode.
struct Logger {
  LoggerConfig config;
  std::FILE* file = nullptr;
  LocalDate file_date;
  unsigned next_number = 0;
  bool colored = false;
  std::unique_ptr<Cleaner> cleaner;
};

std::mutex g_mutex;  // guards g_logger and every write
std::unique_ptr<Logger> g_logger;
// Lets enabled and write check for a running logger without taking g_mutex.
std::atomic<bool> g_active{false};

std::mutex g_observer_mutex;
std::vector<std::pair<int, Observer>> g_observers;
// Mirrors g_observers.size() so write can skip the observer mutex when there are none; ids start
// at 1 and are not reused.
std::atomic<int> g_observer_count{0};
int g_next_observer = 1;

// file_date is set only after a successful open; after a failed reopen in rotate, the old date
// stays, so every later write tries the rotation again.
bool open_current(Logger& l, std::chrono::system_clock::time_point now) {
  l.file = platform::open_file(l.config.dir / CURRENT_FILE, "ab");  // append: another process may add a line
  if (l.file == nullptr) return false;
  l.file_date = local_date(now);
  return true;
}

// If the rename fails, next_number is kept and the same current file is reopened for appending;
// the cleaner is asked to run either way.
void rotate(Logger& l, std::chrono::system_clock::time_point now) {
  if (l.file != nullptr) std::fclose(l.file);
  l.file = nullptr;
  std::error_code ec;
  fs::rename(l.config.dir / CURRENT_FILE, l.config.dir / numbered_name(l.next_number), ec);
  if (!ec) ++l.next_number;
  open_current(l, now);
  if (l.cleaner) l.cleaner->request();
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the named levels.
  return "INFO";
}

// Worked example: at 1.5 s before the epoch, the second is -2 and the microseconds are -500000 %
// 1000000 = -500000, plus 1000000, giving 500000. An offset of -19800 s prints as -05:30.
std::string format_local_time(std::chrono::system_clock::time_point time) {
  auto tm = local_tm(time);
  if (!tm) return "?";
  auto since_epoch = time.time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  if (micros < 0) micros += 1000000;
  long off = tm->utc_offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}", tm->tm_year + 1900,
                     tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, micros, sign,
                     off / 3600, (off % 3600) / 60);
}

std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view thread,
                            Level level, std::string_view message) {
  return fmt::format("{} [{}] {} {}", format_local_time(time), thread, level_word(level), message);
}

std::string format_log_line_colored(std::chrono::system_clock::time_point time,
                                    std::string_view thread, Level level,
                                    std::string_view message) {
  // Indices into the 256-colour terminal palette; Info stays 0 and gets no escape sequence, and
  // the reset code follows the line.
  int colour = 0;
  switch (level) {
    case Level::Error: colour = 196; break;
    case Level::Warn: colour = 208; break;
    case Level::Info: colour = 0; break;
    case Level::Debug: colour = 27; break;
    case Level::Trace: colour = 8; break;
  }
  std::string line = format_log_line(time, thread, level, message);
  if (colour == 0) return line;
  return fmt::format("\x1b[38;5;{}m{}\x1b[0m", colour, line);
}

std::string current_thread_display_name() {
  const std::string& name = platform::current_thread_name();
  if (!name.empty()) return name;
  if (std::this_thread::get_id() == g_main_thread) return "main";
  return "<unnamed>";
}

// Defaults and colour are settled before the directory check. On any false return, the new Logger
// is discarded, and g_logger and g_active are left as they were.
bool start_logger(LoggerConfig config) {
  std::lock_guard lock(g_mutex);
  auto l = std::make_unique<Logger>();
  l->config = std::move(config);
  if (!l->config.clock) l->config.clock = [] { return std::chrono::system_clock::now(); };
  if (l->config.stdout_stream == nullptr) l->config.stdout_stream = stdout;
  // Without a console (the windowed program started at logon) the copy has nowhere to go.
  if (!platform::has_output(l->config.stdout_stream)) l->config.duplicate_to_stdout = false;
  platform::enable_terminal_colours();
  l->colored = l->config.stdout_colored < 0 ? platform::is_terminal(l->config.stdout_stream)
                                            : l->config.stdout_colored == 1;

  std::error_code ec;
  if (!fs::is_directory(l->config.dir, ec)) return false;
  // Append-only mode skips the numbering scan and the cleaner, and write never rotates in this
  // mode.
  if (l->config.append_only) {
    if (!open_current(*l, l->config.clock())) return false;
    g_logger = std::move(l);
    g_active.store(true, std::memory_order_release);
    return true;
  }
  // With files 00003 and 00010, next_number becomes 11; with none, it is 0. A directory error
  // stops the start.
  unsigned highest = 0;
  bool any = false;
  for (auto it = fs::directory_iterator(l->config.dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (auto n = numbered_index(path_to_utf8(it->path().filename()))) {
      highest = any ? std::max(highest, *n) : *n;
      any = true;
    }
  }
  if (ec) return false;
  l->next_number = any ? highest + 1 : 0;
  fs::path current = l->config.dir / CURRENT_FILE;
  bool rotated = false;
  if (fs::exists(current, ec)) {
    fs::rename(current, l->config.dir / numbered_name(l->next_number), ec);
    if (ec) return false;
    ++l->next_number;
    rotated = true;
  }
  if (!open_current(*l, l->config.clock())) return false;
  // The cleaner exists only in rotating mode.
  l->cleaner = std::make_unique<Cleaner>(l->config.dir);
  // The start-up move is a rotation too: an agent that never runs past midnight still keeps
  // only the newest files.
  if (rotated) l->cleaner->request();
  g_logger = std::move(l);
  g_active.store(true, std::memory_order_release);
  return true;
}

// g_active is cleared first, so later writes return early. The Logger, whose Cleaner destructor
// joins its thread, is destroyed after g_mutex is released.
void stop_logger() {
  std::unique_ptr<Logger> l;
  {
    std::lock_guard lock(g_mutex);
    g_active.store(false, std::memory_order_release);
    l = std::move(g_logger);
  }
  if (l && l->file) std::fclose(l->file);
}

// Debug and Trace never pass. Other levels pass while file logging runs or any observer is
// registered, and the log templates check this before formatting.
bool enabled(Level level) {
  return level <= Level::Info &&
         (g_active.load(std::memory_order_acquire) || g_observer_count.load() > 0);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level > Level::Info) return;
  // Observers see records even while the logger is stopped. They run under g_observer_mutex, which
  // is not recursive, so an observer must not log or add or remove observers.
  if (g_observer_count.load() > 0) {
    std::lock_guard lock(g_observer_mutex);
    for (auto& [id, observer] : g_observers) observer(level, target, message);
  }
  if (!g_active.load(std::memory_order_acquire)) return;
  // Found before taking g_mutex, to keep the locked part short.
  std::string thread = current_thread_display_name();
  std::lock_guard lock(g_mutex);
  // stop_logger may have run between the atomic check and taking the lock.
  if (!g_logger) return;
  Logger& l = *g_logger;
  // Read under the lock, so timestamps in the file follow write order.
  auto now = l.config.clock();
  if (local_date(now) != l.file_date && !l.config.append_only) rotate(l, now);
  std::string line = format_log_line(now, thread, level, message);
  line.push_back('\n');
  if (l.file) {
    std::fwrite(line.data(), 1, line.size(), l.file);
    // Flushed per line, so each record leaves the process buffer at once.
    std::fflush(l.file);
  }
  if (l.config.duplicate_to_stdout && l.config.stdout_stream) {
    // The coloured line gets its own newline after the reset code.
    std::string out = l.colored ? format_log_line_colored(now, thread, level, message) + "\n" : line;
    std::fwrite(out.data(), 1, out.size(), l.config.stdout_stream);
    std::fflush(l.config.stdout_stream);
  }
}

int add_observer(Observer observer) {
  std::lock_guard lock(g_observer_mutex);
  int id = g_next_observer++;
  g_observers.emplace_back(id, std::move(observer));
  g_observer_count.store(static_cast<int>(g_observers.size()));
  return id;
}

// An unknown id changes nothing. Because observers run under the same mutex, once this returns the
// removed observer is not running and is not called again.
void remove_observer(int id) {
  std::lock_guard lock(g_observer_mutex);
  std::erase_if(g_observers, [id](auto& p) { return p.first == id; });
  g_observer_count.store(static_cast<int>(g_observers.size()));
}

}  // namespace korvat::log
