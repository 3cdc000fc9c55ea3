/*
 * Starts a child with posix_spawn and no shell. Its standard input is /dev/null, and its output
 * and error go to numbered files in output_dir, which out and err read back whole at any time.
 * wait polls waitpid and caches the result in status_. signal, running and the destructor consult
 * that cache, and the destructor kills and reaps a child never seen to end. eventually is the
 * matching poll loop for conditions on other processes.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvat::testing {

Subprocess::Subprocess(std::vector<std::string> argv,
                       const std::map<std::string, std::optional<std::string>>& env,
                       const std::filesystem::path& output_dir) {
  // Numbers every Subprocess in this process, so two children sharing output_dir write separate
  // files, e.g. stdout-1 and stdout-2.
  static int counter = 0;
  ++counter;
  out_path_ = output_dir / ("stdout-" + std::to_string(counter));
  err_path_ = output_dir / ("stderr-" + std::to_string(counter));

  std::map<std::string, std::string> merged;
  // The child's environment starts as a copy of this one's; an entry without '=' is dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  // envp and args point into env_strings and the by-value argv, which must stay alive until
  // posix_spawn returns.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // With an empty mask, signals blocked in the test process are not blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  // posix_spawn takes args[0] as a path as given, with no search.
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  pid_ = pid;
}

Subprocess::~Subprocess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code, or the negated signal number, e.g. -9 after SIGKILL.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Subprocess::signal(int sig) {
  // Once the exit has been seen, the pid may be reused by another process, so no signal is sent.
  if (!status_) ::kill(pid_, sig);
}

// A zero timeout makes wait do a single waitpid check.
bool Subprocess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string read_text_file(const std::filesystem::path& path) {
  // A missing or unreadable file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Subprocess::out() const { return read_text_file(out_path_); }
std::string Subprocess::err() const { return read_text_file(err_path_); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before any sleep, so one that already holds returns at once;
  // afterwards it is polled every 10 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace korvat::testing
