// The idle agent on Windows, measured from outside: korvat-agent.exe signed in against the mock
// service, no game, nothing stored, run by this program under Wine. Wine runs each Windows
// process as a Linux one and each of its threads as a Linux thread, so the Linux /proc (Z:\proc
// to a Windows program) gives every thread's CPU time and wake-ups. Usage, in a Wine prefix of
// its own (scripts/bench-windows.sh makes one):
//   korvat_windows_idle_bench [--idle-seconds N]
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/settings.h"
#include "fixtures/mock_service.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvat::testing::MockService;
using korvat::testing::TempDir;

const fs::path PROC_ROOT = "Z:/proc";

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ThreadSample {
  std::string name;
  double cpu_seconds = 0;
  std::uint64_t switches = 0;
};
struct Sample {
  std::chrono::steady_clock::time_point at;
  std::map<std::string, ThreadSample> threads;  // by Linux thread id
};

std::uint64_t status_number(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10);
}

Sample sample(const fs::path& process) {
  Sample s;
  s.at = std::chrono::steady_clock::now();
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(process / "task", ec)) {
    ThreadSample t;
    t.name = read_file(task.path() / "comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::uint64_t run_ns = 0;
    std::istringstream(read_file(task.path() / "schedstat")) >> run_ns;
    t.cpu_seconds = static_cast<double>(run_ns) / 1e9;
    const std::string status = read_file(task.path() / "status");
    t.switches = status_number(status, "voluntary_ctxt_switches") + status_number(status, "nonvoluntary_ctxt_switches");
    s.threads[task.path().filename().string()] = t;
  }
  return s;
}

// The Linux process whose command line names `marker` (the agent's own data folder).
std::optional<fs::path> find_process(const std::string& marker) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(PROC_ROOT, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find("korvat-agent") != std::string::npos && cmdline.find(marker) != std::string::npos)
      return entry.path();
  }
  return std::nullopt;
}

bool log_has(const fs::path& log, const std::string& text) { return read_file(log).find(text) != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds idle = 60s;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--idle-seconds") idle = std::chrono::seconds(std::atol(argv[i + 1]));

  TempDir dir;
  MockService service;
  // Signed in, as a user who signed in earlier is; the F1 reader on a port of its own.
  if (auto stored = korvat::config::store_registration_token("bench-token"); !stored.ok()) {
    std::fprintf(stderr, "cannot store the token: %s\n", stored.error().message.c_str());
    return 1;
  }
  const std::string marker = "bench-" + std::to_string(::GetCurrentProcessId());
  const fs::path data = dir.path() / marker;
  const fs::path logs = dir.path() / "logs";
  const fs::path agent = fs::absolute(KORVAT_AGENT_BINARY);
  std::wstring command = L"\"" + agent.wstring() + L"\" --data \"" + data.wstring() + L"\" --log-dir \"" +
                         logs.wstring() + L"\" --server-url " +
                         fs::path(service.base_url()).wstring() + L" --full-speed-upload";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // and none: its log goes to its file only, as a user runs it
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(agent.c_str(), command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                       &startup, &process) == 0) {
    std::fprintf(stderr, "cannot start %s\n", agent.string().c_str());
    return 1;
  }
  const fs::path log = logs / "korvat_rCURRENT.log";
  const auto started = std::chrono::steady_clock::now();
  while (!log_has(log, "Waiting for iRacing...") && std::chrono::steady_clock::now() - started < 60s)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(3s);  // past the start-up work
  const auto linux_process = find_process(marker);
  int code = 0;
  if (!log_has(log, "Waiting for iRacing...") || !linux_process) {
    std::fprintf(stderr, "the agent did not start or was not found in %s:\n%s\n", PROC_ROOT.string().c_str(),
                 read_file(log).c_str());
    code = 1;
  } else {
    const Sample before = sample(*linux_process);
    std::this_thread::sleep_for(idle);
    const Sample after = sample(*linux_process);
    const double seconds = std::chrono::duration<double>(after.at - before.at).count();
    double cpu = 0, wakeups = 0;
    std::printf("idle agent on Windows (under Wine), signed in, no game: %.0f s\n", seconds);
    std::printf("  %-8s %-16s %9s %10s\n", "thread", "name", "CPU", "wake-ups");
    for (const auto& [tid, a] : after.threads) {
      const auto b = before.threads.find(tid);
      const double t_cpu = a.cpu_seconds - (b == before.threads.end() ? 0.0 : b->second.cpu_seconds);
      const double t_wake = static_cast<double>(a.switches - (b == before.threads.end() ? 0 : b->second.switches));
      cpu += t_cpu;
      wakeups += t_wake;
      std::printf("  %-8s %-16s %8.3f%% %7.1f /s\n", tid.c_str(), a.name.c_str(), 100.0 * t_cpu / seconds,
                  t_wake / seconds);
    }
    std::printf("  %-25s %8.3f%% %7.1f /s\n", "the whole process", 100.0 * cpu / seconds, wakeups / seconds);
    std::printf("  (wineserver and Wine's own processes are not counted)\n");
  }
  ::TerminateProcess(process.hProcess, 0);
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}
