#pragma once
// The real korvat-agent as a user runs it: a home of its own (HOME, the hive, Documents, a data
// folder, a shared-memory prefix), runs of the binary in it, and what /proc tells about a run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/shm_writer.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvat::testing {

// One user's world. The hive is also this process's (KORVAT_REGISTRY_ROOT) and so is the
// shared-memory prefix, so settings and game pages written here are the agent's.
class AgentHome {
 public:
  AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path registry() const { return home() / "registry"; }
  std::filesystem::path data() const { return home() / "data"; }
  std::filesystem::path sessions() const { return data() / "sessions"; }
  std::filesystem::path documents() const { return home() / "Documents"; }
  std::filesystem::path iracing_telemetry() const { return documents() / "iRacing" / "telemetry"; }
  // A folder put first on the agent's PATH (a stand-in xdg-open goes there).
  std::filesystem::path bin() const { return home() / "bin"; }
  const std::string& shm_prefix() const { return shm_.prefix(); }

  // A value of the agent's registry key.
  void set_setting(std::u16string_view name, std::string_view value);
  // The stored agent token, as a user who signed in earlier has it.
  void store_token(std::string_view token);
  // The F1 reader listens on `listen` and forwards every datagram to `forward`.
  void set_f1_ports(std::uint16_t listen, std::uint16_t forward);
  // An empty iRacing ledger: not the first run, so every .ibt file found is converted.
  void seed_iracing_ledger();
  // xdg-open on the agent's PATH writes the address it is given to `browser_url_file()`.
  void install_fake_browser();
  std::filesystem::path browser_url_file() const { return home() / "browser-url"; }

  std::map<std::string, std::optional<std::string>> environment() const;

 private:
  TempDir dir_;
  ScopedEnv env_;
  ShmPrefix shm_;
};

struct AgentOptions {
  // Signed-in runs and most others: the mock's address, laps sent at full speed.
  static AgentOptions at(std::string server_url) {
    AgentOptions o;
    o.server_url = std::move(server_url);
    return o;
  }
  std::string server_url;
  bool full_speed_upload = true;
  std::optional<std::uint16_t> web_port;
  bool open_browser = false;
  // Added to (or, when empty, removed from) the agent's environment.
  std::map<std::string, std::optional<std::string>> env;
};

// One start of the binary, with a log folder of its own.
class AgentRun {
 public:
  AgentRun(AgentHome& home, const AgentOptions& options);
  ~AgentRun();  // a run still going is killed
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  int pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  const std::filesystem::path& log_dir() const { return log_dir_; }
  std::string log() const;
  bool log_contains(std::string_view text) const { return log().find(text) != std::string::npos; }
  std::size_t log_count(std::string_view text) const;
  // Polls the log; the whole log goes into the test's output when the line never shows.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until every collector the harness drives is ready (the F1 socket bound, AMS2 waiting).
  bool wait_until_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // SIGTERM, then the exit code (nothing when it did not end in time).
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGKILL and reap.
  void kill();
  std::optional<int> wait(std::chrono::milliseconds timeout) { return process_->wait(timeout); }
  std::string stderr_text() const { return process_->err(); }

 private:
  std::filesystem::path log_dir_;
  std::unique_ptr<Subprocess> process_;
};

// What /proc says about a process at one instant, every thread counted.
struct ProcessSample {
  std::chrono::steady_clock::time_point at;
  double cpu_seconds = 0;  // user + system
  std::size_t rss_kib = 0;
  std::uint64_t voluntary_switches = 0;
  std::uint64_t involuntary_switches = 0;
  std::size_t threads = 0;
  std::map<std::string, double> thread_cpu_seconds;  // by thread name (the kernel's 15 bytes)
  std::map<std::string, std::uint64_t> thread_switches;  // voluntary and involuntary, by name
};
std::optional<ProcessSample> sample_process(int pid);

// TCP connections on this machine with `port` at either end that the server end has not
// closed yet (established, opening, or closed by the client only): a request in flight.
std::size_t open_tcp_connections(std::uint16_t port);

// Ports on 127.0.0.1 that were free a moment ago.
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// A duration from the environment (seconds), else the default.
std::chrono::seconds seconds_from_env(const char* name, std::chrono::seconds fallback);

}  // namespace korvat::testing
