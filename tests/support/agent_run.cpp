/*
 * Gives the agent binary a user home of its own and runs it there. AgentHome makes the folders,
 * points KORVAT_REGISTRY_ROOT at a folder inside the home, writes settings through the config
 * functions, and builds the environment the agent starts with. AgentRun assembles the command
 * line, starts a Subprocess in the home and reads the run's log file. The free functions read
 * /proc for CPU, memory, thread and TCP figures, pick loopback ports and read durations from the
 * environment. An AgentRun is built from a live AgentHome, whose environment and folders it uses.
 */
#include "support/agent_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/settings.h"

namespace korvat::testing {

namespace fs = std::filesystem;

AgentHome::AgentHome() {
  // Set in this test process too, so set_setting and store_token write into the same hive the
  // agent reads; it must come before the first set_setting call below.
  env_.set("KORVAT_REGISTRY_ROOT", registry().string());
  fs::create_directories(data());
  fs::create_directories(documents());
  fs::create_directories(bin());
  // Checked just now: the updater stays quiet, so every request at the mock is the agent's job.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Stored as seconds since the epoch, written as decimal text.
  set_setting(config::LAST_UPDATE_CHECK_VALUE, std::to_string(now.count()));
}

void AgentHome::set_setting(std::u16string_view name, std::string_view value) {
  auto written = config::write_registry_string(config::AGENT_KEY, name, value);
  if (!written.ok()) throw std::runtime_error("cannot write the test hive: " + written.error().message);
}

void AgentHome::store_token(std::string_view token) {
  auto stored = config::store_registration_token(token);
  if (!stored.ok()) throw std::runtime_error("cannot store the token: " + stored.error().message);
}

void AgentHome::set_f1_ports(std::uint16_t listen, std::uint16_t forward) {
  set_setting(config::F1_UDP_PORT_VALUE, std::to_string(listen));
  set_setting(config::F1_FORWARD_PORTS_VALUE, std::to_string(forward));
}

void AgentHome::seed_iracing_ledger() {
  // The temporary ofstream creates or truncates the file and closes it at once, leaving it empty.
  std::ofstream(data() / "iracing_ibt_processed.txt", std::ios::binary | std::ios::trunc);
  fs::create_directories(iracing_telemetry());
}

void AgentHome::install_fake_browser() {
  // The script writes its first argument to a .tmp file and then renames it, so a test polling
  // browser_url_file never reads a half-written address.
  const fs::path script = bin() / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "printf '%s' \"$1\" > '" << browser_url_file().string() << ".tmp'\n"
                        << "mv '" << browser_url_file().string() << ".tmp' '"
                        << browser_url_file().string() << "'\n";
  ::chmod(script.c_str(), 0755);
}

std::map<std::string, std::optional<std::string>> AgentHome::environment() const {
  // Entries without a value are removed from the agent's environment. bin() comes first in PATH so
  // the fake xdg-open is found first, and "/usr/bin:/bin" stands in when this process has no PATH.
  const char* path = std::getenv("PATH");
  return {{"HOME", home().string()},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DOCUMENTS_DIR", documents().string()},
          {"KORVAT_REGISTRY_ROOT", registry().string()},
          {"KORVAT_SHM_PREFIX", shm_prefix()},
          // The service is on 127.0.0.1; a proxy from the CI environment must not take the calls.
          {"http_proxy", std::nullopt},
          {"https_proxy", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"HTTPS_PROXY", std::nullopt},
          {"ALL_PROXY", std::nullopt},
          {"all_proxy", std::nullopt},
          {"PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

AgentRun::AgentRun(AgentHome& home, const AgentOptions& options) {
  // Shared by every run in the process: the first run logs to logs-1, the next to logs-2, so
  // restarts in one home never share a log folder.
  static std::atomic<int> runs{0};
  log_dir_ = home.home() / fmt::format("logs-{}", ++runs);
  // KORVAT_AGENT_BINARY in the environment runs another build (a benchmark's "before").
  const char* binary = std::getenv("KORVAT_AGENT_BINARY");
  // An empty KORVAT_AGENT_BINARY counts as unset, and the build's KORVAT_AGENT_BINARY macro is
  // used instead.
  std::vector<std::string> argv = {binary != nullptr && *binary != '\0' ? binary : KORVAT_AGENT_BINARY,
                                   "--data", home.data().string(), "--log-dir", log_dir_.string()};
  if (!options.server_url.empty()) {
    argv.push_back("--server-url");
    argv.push_back(options.server_url);
  }
  if (options.full_speed_upload) argv.push_back("--full-speed-upload");
  if (options.web_port) {
    argv.push_back("--web-port");
    argv.push_back(std::to_string(*options.web_port));
  }
  if (options.open_browser) argv.push_back("--open-browser");
  auto env = home.environment();
  // Options override the home's entries key by key, so a test can also drop or replace HOME, PATH
  // or the proxy entries.
  for (const auto& [k, v] : options.env) env[k] = v;
  process_ = std::make_unique<Subprocess>(argv, env, home.home());
}

AgentRun::~AgentRun() = default;

std::string AgentRun::log() const { return read_text_file(log_dir_ / "korvat_rCURRENT.log"); }

std::size_t AgentRun::log_count(std::string_view text) const {
  const std::string all = log();
  std::size_t n = 0;
  // Each search resumes after the end of the last match, so matches never overlap: "aa" counts
  // once in "aaa".
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

bool AgentRun::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) {
  // eventually polls log_contains until timeout. A miss adds a non-fatal gtest failure and returns
  // false, so the caller decides whether to continue.
  if (eventually([&] { return log_contains(text); }, timeout)) return true;
  ADD_FAILURE() << "the log never showed \"" << text << "\"; stderr:\n"
                << stderr_text() << "\nlog:\n"
                << log();
  return false;
}

bool AgentRun::wait_until_ready(std::chrono::milliseconds timeout) {
  // The second wait starts only if the first succeeds, and each gets the full timeout, so this can
  // take up to twice the timeout.
  return wait_for_log("F1: listening for UDP telemetry on port", timeout) &&
         wait_for_log("Waiting for iRacing...", timeout);
}

// Returns nullopt when the process has not ended within timeout; stop itself sends no further
// signal.
std::optional<int> AgentRun::stop(std::chrono::milliseconds timeout) {
  process_->signal(SIGTERM);
  return process_->wait(timeout);
}

// The wait is capped at 30 seconds and its result is ignored.
void AgentRun::kill() {
  process_->signal(SIGKILL);
  (void)process_->wait(std::chrono::seconds(30));
}

namespace {

// Fields 14 and 15 of a stat line (utime, stime), counted after the ")" that ends the name.
std::optional<double> stat_cpu_seconds(const std::string& stat) {
  // The last ')' is used because the process name inside the parentheses may itself contain ')' or
  // spaces.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips ") " so reading starts at the state, field 3; i then counts field numbers, and utime is
  // read at i = 14. Missing fields leave the sums at 0 and do not make the result nullopt.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime field 14, stime field 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Clock ticks are divided by ticks per second: 250 ticks at 100 per second gives 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> status_number(const std::string& status, std::string_view key) {
  const auto at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  // stoull skips the leading whitespace and stops at the first non-digit, so "VmRSS:   1234 kB"
  // gives 1234.
  return std::stoull(status.substr(at + key.size() + 1));
}

}  // namespace

// Returns nullopt when stat or status gives no value, as with empty text, since stat_cpu_seconds
// then finds no ')' and status_number finds no key.
std::optional<ProcessSample> sample_process(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  ProcessSample s;
  s.at = std::chrono::steady_clock::now();
  const std::string stat = read_text_file(proc / "stat");
  const std::string status = read_text_file(proc / "status");
  auto cpu = stat_cpu_seconds(stat);
  auto rss = status_number(status, "VmRSS");
  if (!cpu || !rss) return std::nullopt;
  s.cpu_seconds = *cpu;
  s.rss_kib = *rss;
  std::error_code ec;
  // With an error code, a task folder that cannot be opened yields an empty loop instead of an
  // exception.
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const std::string task_status = read_text_file(task.path() / "status");
    if (task_status.empty()) continue;  // the thread has just ended
    ++s.threads;
    const auto voluntary = status_number(task_status, "voluntary_ctxt_switches").value_or(0);
    const auto involuntary = status_number(task_status, "nonvoluntary_ctxt_switches").value_or(0);
    s.voluntary_switches += voluntary;
    s.involuntary_switches += involuntary;
    std::string name = read_text_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // Threads with the same name add into one entry, for both switches and CPU time.
    s.thread_switches[name] += voluntary + involuntary;
    // schedstat's run time is in nanoseconds; stat's in clock ticks (10 ms) is the fallback.
    std::uint64_t run_ns = 0;
    // The first field of schedstat is run time in nanoseconds; if it cannot be read, the task's
    // stat ticks are used instead.
    if (std::istringstream(read_text_file(task.path() / "schedstat")) >> run_ns)
      s.thread_cpu_seconds[name] += static_cast<double>(run_ns) / 1e9;
    else if (auto t = stat_cpu_seconds(read_text_file(task.path() / "stat")))
      s.thread_cpu_seconds[name] += *t;
  }
  return s;
}

// Only /proc/net/tcp is read, so IPv4 sockets only.
std::size_t open_tcp_connections(std::uint16_t port) {
  std::istringstream table(read_text_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const auto port_of = [](const std::string& address) {
      const auto colon = address.find(':');
      // Ports are hex after the colon: an address ending ":1F90" gives port 8080; an address
      // without a colon gives 0.
      return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
    };
    // 01 established, 02 SYN sent, 03 SYN received, 08 close wait.
    if (state != "01" && state != "02" && state != "03" && state != "08") continue;
    // A line counts when either its local or its remote end uses the port.
    if (port_of(local) == port || port_of(remote) == port) ++n;
  }
  return n;
}

namespace {

// Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
// closed before returning, so another process may take the port before the test uses it.
std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind 127.0.0.1");
  }
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the host's number.
  return ntohs(a.sin_port);
}

}  // namespace

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

// "30" gives 30 seconds, while "30s", "0", "-5", an empty value or an unset variable all give
// fallback.
std::chrono::seconds seconds_from_env(const char* name, std::chrono::seconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) return fallback;
  return std::chrono::seconds(value);
}

}  // namespace korvat::testing
