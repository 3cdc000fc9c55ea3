#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/code_signature_posix.h"
#include "platform/os_error.h"

extern char** environ;

namespace korvat::platform {
namespace {

struct SpawnAttributes {
  posix_spawnattr_t attr;
  bool ready = false;
  ~SpawnAttributes() {
    if (ready) posix_spawnattr_destroy(&attr);
  }
};
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  ~SpawnFileActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

// Where a script's own file is handed to its interpreter.
constexpr int SCRIPT_FD = 3;

bool starts_as_script(int fd) {
  char magic[2] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

}  // namespace

struct Process::Handle {
  int pidfd = -1;
  bool ended = false;
  ~Handle() {
    if (pidfd < 0) return;
    // Reap a child that has already ended, so it does not linger as a zombie.
    if (!ended) {
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    }
    ::close(pidfd);
  }
};

Process::Process(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<bool> Process::is_running() {
  if (!handle_ || handle_->ended) return false;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(handle_->pidfd), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return make_error(os_error_text(errno));
  if (info.si_pid == 0) return true;
  handle_->ended = true;  // waitid has reaped it
  return false;
}

Result<Process> start_process(const SignedExecutable& program) {
  const SignedExecutable::Handle& file = program.handle();
  if (!unchanged_since_verified(file)) return make_error("the file changed after its signature was checked");

  // The open, verified file is what runs: exec through its descriptor, not its path.
  const bool script = starts_as_script(file.fd);
  const std::string exec_path = fmt::format("/proc/self/fd/{}", script ? SCRIPT_FD : file.fd);
  const std::string arg0 = file.path.string();
  char* argv[] = {const_cast<char*>(arg0.c_str()), nullptr};

  SpawnFileActions actions;
  if (const int e = posix_spawn_file_actions_init(&actions.actions); e != 0) return make_error(os_error_text(e));
  actions.ready = true;
  // The installer gets the standard streams only, none of the agent's descriptors (the log file,
  // the page's connections), whether or not they were opened close-on-exec. A script keeps its own
  // file open as the one exception, since its interpreter reads it through the descriptor.
  if (script) {
    if (const int e = posix_spawn_file_actions_adddup2(&actions.actions, file.fd, SCRIPT_FD); e != 0)
      return make_error(os_error_text(e));
  }
  if (const int e = posix_spawn_file_actions_addclosefrom_np(&actions.actions, script ? SCRIPT_FD + 1 : 3); e != 0)
    return make_error(os_error_text(e));

  SpawnAttributes attributes;
  if (const int e = posix_spawnattr_init(&attributes.attr); e != 0) return make_error(os_error_text(e));
  attributes.ready = true;
  // The agent blocks its console signals and ignores SIGPIPE; the installer starts with neither.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes.attr, &none);
  posix_spawnattr_setsigdefault(&attributes.attr, &defaults);
  posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (const int e = posix_spawn(&pid, exec_path.c_str(), &actions.actions, &attributes.attr, argv, environ); e != 0)
    return make_error(os_error_text(e));

  // Our own unreaped child cannot be replaced by another process under this id.
  auto handle = std::make_unique<Process::Handle>();
  // glibc 2.36 declares pidfd_open without C linkage; the system call is the same.
  handle->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle->pidfd < 0) {
    const int e = errno;
    // Without a handle it could never be asked about; do not leave it unaccounted for.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    handle->pidfd = -1;
    return make_error(os_error_text(e));
  }
  return Process(std::move(handle));
}

}  // namespace korvat::platform
