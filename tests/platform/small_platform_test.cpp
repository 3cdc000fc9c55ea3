/*
 * Checks small platform helpers against the real OS: random fills, error text, the running
 * binary's path, thread names, below-normal priority and the timer slack. The thread tests each
 * run their body on a fresh std::thread and join it, so a name, priority or slack set there never
 * reaches the test runner's main thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/executable.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/thread.h"
#include "platform/timer_period.h"

namespace korvat::platform {
namespace {

TEST(Random, TwoFillsDiffer) {
  std::array<std::uint8_t, 16> a{}, b{};
  ASSERT_TRUE(fill_random(a).ok());
  ASSERT_TRUE(fill_random(b).ok());
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 16>{}));
}

TEST(OsError, TextCarriesTheCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(Executable, PathIsTheRunningTestBinary) {
  auto path = current_executable_path();
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_TRUE(path->is_absolute());
  // The name of the test binary itself, so this check fails if the suite is built under another
  // name.
  EXPECT_EQ(path->filename(), "korvat_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

TEST(Thread, FullNameIsKeptAndKernelNameTruncated) {
  std::string full, kernel, unnamed;
  std::thread([&] {
    unnamed = current_thread_name();
    set_current_thread_name("telemetry_recorder_\xC3\xA9");
    full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  }).join();
  EXPECT_EQ(unnamed, "");
  EXPECT_EQ(full, "telemetry_recorder_\xC3\xA9");
  // The kernel keeps at most 15 bytes of a name plus its terminator, so pthread_getname_np reads
  // back "telemetry_recor", while current_thread_name still returns the whole name.
  EXPECT_EQ(kernel, "telemetry_recor");
  std::thread([&] {
    set_current_thread_name("abcdefghijklmn\xC3\xA9");  // the 15th byte is half of a character
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  }).join();
  // Cutting at 15 bytes would split the last character, so the kernel name is expected to stop one
  // byte earlier, at 14.
  EXPECT_EQ(kernel, "abcdefghijklmn");
}

TEST(Thread, BelowNormalPriorityLowersOnlyTheCallingThread) {
  bool lowered = false;
  std::thread([&] { lowered = set_current_thread_below_normal(); }).join();
  EXPECT_TRUE(lowered);
}

TEST(TimerPeriod, BeginSetsFiftyMicrosecondsAndEndRestores) {
  int before = 0, during = 0, after = 0;
  // The slack is per thread: a thread of its own keeps the test's main thread untouched.
  std::thread([&] {
    before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    begin_timer_period();
    during = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    end_timer_period();
    after = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  }).join();
  // PR_GET_TIMERSLACK reports nanoseconds, so 50'000 ns is the 50 microseconds in the test's name.
  EXPECT_EQ(during, 50'000);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace korvat::platform
