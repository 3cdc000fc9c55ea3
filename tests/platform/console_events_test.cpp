#include "platform/console_events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvat::platform {
namespace {

// The child reports through the pipe: 'R' ready, 'P' a broken pipe came back as EPIPE, then one
// 'H' per handled event. The mask and the handler thread are process-wide, so they live in a
// child and never touch the test process.
[[noreturn]] void run_child(int report) {
  prepare_console_events();
  int broken[2];
  if (::pipe(broken) != 0) ::_exit(2);
  ::close(broken[0]);
  const bool epipe = ::write(broken[1], "x", 1) < 0 && errno == EPIPE;
  const auto status = install_console_event_handler([report] {
    if (::write(report, "H", 1) != 1) ::_exit(3);
  });
  if (!status.ok()) ::_exit(4);
  if (::write(report, epipe ? "RP" : "R-", 2) != 2) ::_exit(5);
  for (;;) ::pause();
}

char read_byte(int fd) {
  char c = 0;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : '\0';
}

TEST(ConsoleEvents, EveryInterruptTerminateAndHangupRunsTheHandler) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    run_child(report[1]);
  }
  ::close(report[1]);
  EXPECT_EQ(read_byte(report[0]), 'R');
  EXPECT_EQ(read_byte(report[0]), 'P');
  // One signal at a time, so none of them merges with a pending one.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGINT}) {
    ASSERT_EQ(::kill(child, sig), 0);
    EXPECT_EQ(read_byte(report[0]), 'H') << sig;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(report[0]);
}

}  // namespace
}  // namespace korvat::platform
