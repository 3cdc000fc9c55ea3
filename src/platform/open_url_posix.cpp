#include "platform/open_url.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/os_error.h"

extern char** environ;

namespace korvat::platform {
namespace {

constexpr const char* URL_HANDLER = "xdg-open";

// The launcher may live as long as the browser it starts, so it is reaped in the background.
void reap_in_background(pid_t pid, LateFailure late_failure) {
  try {
    std::thread([pid, late_failure = std::move(late_failure)] {
      int status = 0;
      int rc = 0;
      while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (rc < 0 || !late_failure) return;
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        late_failure(fmt::format("{} exited with status {}", URL_HANDLER, WEXITSTATUS(status)));
      else if (WIFSIGNALED(status))
        late_failure(fmt::format("{} was ended by signal {}", URL_HANDLER, WTERMSIG(status)));
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child stays a zombie until the agent ends.
  }
}

}  // namespace

Status open_url(std::string_view url, LateFailure late_failure) {
  // The agent blocks its console signals and ignores SIGPIPE; the browser must not inherit that,
  // nor any of the agent's descriptors (the page's listening socket above all).
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) return make_error(os_error_text(rc));
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  ::posix_spawnattr_setsigmask(&attributes, &no_signals);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return make_error(os_error_text(rc));
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // What the opener prints names the address it was given, the page's token with it; the
  // agent's own streams may end in a journal.
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::string program = URL_HANDLER;
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, URL_HANDLER, &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return make_error(fmt::format("failed to start {}: {}", URL_HANDLER, os_error_text(rc)));
  reap_in_background(pid, std::move(late_failure));
  return {};
}

}  // namespace korvat::platform
