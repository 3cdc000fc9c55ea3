// The Windows side of the platform layer on the real calls (run under Wine in CI).
#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fixtures/shm_writer.h"
#include "platform/command_line.h"
#include "platform/console_events.h"
#include "platform/data_protection.h"
#include "platform/file_system.h"
#include "platform/durable_file.h"
#include "platform/executable.h"
#include "platform/file_lock.h"
#include "platform/file_open.h"
#include "platform/high_res_timer.h"
#include "platform/known_folders.h"
#include "platform/local_time.h"
#include "platform/loopback_socket.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/shared_file.h"
#include "platform/shared_memory.h"
#include "platform/thread.h"
#include "platform/udp_socket.h"
#include "support/event_timeout.h"
#include "support/joining_thread.h"
#include "support/missing_drive.h"
#include "support/temp_dir.h"

namespace korvat::platform {
namespace {

using testing::TempDir;

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running_under_wine() {
  // GetModuleHandleW only looks up a module that is already loaded, and ntdll is always loaded in
  // a process. A null handle therefore means "not Wine" rather than an error that needs reporting.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsDataProtection, RoundTripAndAlteredBlobFails) {
  // The plaintext carries a zero byte and a 255 byte, so the round trip must keep embedded zeros
  // and high bytes rather than treating the data as text.
  const std::vector<std::uint8_t> plain{'t', 'o', 'k', 'e', 'n', 0, 255};
  auto blob = protect_data(plain);
  ASSERT_TRUE(blob.ok()) << blob.error().message;
  // The protected blob must not be the plaintext passed through unchanged.
  EXPECT_NE(*blob, plain);
  auto back = unprotect_data(*blob);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, plain);
  // Three arbitrary bytes are not a blob that protect_data could have made, so unprotecting them
  // must fail.
  EXPECT_FALSE(unprotect_data(std::vector<std::uint8_t>{1, 2, 3}).ok());
  // Wine 8 does not check the blob's HMAC: an altered blob is refused on Windows only.
  if (running_under_wine()) GTEST_SKIP() << "Wine does not authenticate DPAPI blobs";
  std::vector<std::uint8_t> altered = *blob;
  // Flipping the lowest bit of the middle byte leaves the blob's length and layout alone and
  // changes only its content. Only an integrity check can catch that.
  altered[altered.size() / 2] ^= 0x01;
  EXPECT_FALSE(unprotect_data(altered).ok());
}

TEST(WindowsFileLock, SecondHolderGetsLockViolation) {
  TempDir dir;
  // The "sub" folder does not exist yet, so the Locked outcome shows that acquire makes the
  // missing parent folders.
  const auto path = dir / "sub" / "agent.lock";
  FileLock first = FileLock::acquire(path);
  ASSERT_EQ(first.outcome(), FileLock::Outcome::Locked) << first.error();
  FileLock second = FileLock::acquire(path);
  EXPECT_EQ(second.outcome(), FileLock::Outcome::HeldByOther);
  // HeldByOther is an expected outcome rather than a failure, so it carries no error text.
  EXPECT_TRUE(second.error().empty());
  first.release();
  // The temporary lock made here is released at the end of the statement. It shows that release()
  // let go of the first holder's lock.
  EXPECT_EQ(FileLock::acquire(path).outcome(), FileLock::Outcome::Locked);
}

TEST(WindowsFileLock, HeldLockFileIsSharedForReadWriteAndDelete) {
  TempDir dir;
  const auto path = dir / "agent.lock";
  FileLock lock = FileLock::acquire(path);
  ASSERT_EQ(lock.outcome(), FileLock::Outcome::Locked) << lock.error();
  // Another opener asking for every access, sharing everything, gets in beside the holder.
  HANDLE other = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE) << os_error_text(last_os_error());
  if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
  // Deleting the file succeeds even while the lock is held, because the holder shares delete
  // access.
  EXPECT_NE(::DeleteFileW(path.c_str()), 0) << os_error_text(last_os_error());
}

TEST(WindowsFileLock, AFolderThatCannotBeMadeIsTheSystemsError) {
  const std::string drive = testing::missing_drive();
  ASSERT_FALSE(drive.empty()) << "every drive letter is taken";
  // The drive letter has nothing mounted on it, so making the "nodrive" folder fails before any
  // lock file can be opened.
  FileLock lock = FileLock::acquire(std::filesystem::path(drive + "\\nodrive\\agent.lock"));
  EXPECT_EQ(lock.outcome(), FileLock::Outcome::Failed);
  // The failure is reported as the system's own text for the code that a missing drive produces,
  // not as a generic message.
  EXPECT_EQ(lock.error(), os_error_text(static_cast<int>(testing::missing_drive_error())));
}

// Folders with their parents, or the error CreateDirectoryW gives (not the C runtime's errno).
TEST(WindowsDirectories, MadeWithTheirParentsOrFailWithTheSystemsError) {
  TempDir dir;
  std::ofstream(dir / "file") << "a file where a folder should go";
  const std::string drive = testing::missing_drive();
  ASSERT_FALSE(drive.empty()) << "every drive letter is taken";
  struct Case {
    std::filesystem::path dir;
    DWORD error;  // 0: made
  };
  // The cases run in order, so the second finds "a\b" already made by the first and must still
  // succeed. The third checks that a trailing backslash is accepted.
  const std::vector<Case> cases{
      {dir / "a" / "b" / "c", 0},
      {dir / "a" / "b", 0},  // there already
      {dir.path() / L"d\\", 0},
      {dir / "file", ERROR_ALREADY_EXISTS},
      {dir / "file" / "below", ERROR_PATH_NOT_FOUND},
      {std::filesystem::path(drive + "\\nodrive\\data"), testing::missing_drive_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    const Status made = make_directories(c.dir);
    // Success is expected exactly when the case's error is 0.
    EXPECT_EQ(made.ok(), c.error == 0);
    if (c.error == 0) {
      EXPECT_TRUE(std::filesystem::is_directory(c.dir));
    } else if (!made.ok()) {
      EXPECT_EQ(made.error().message, os_error_text(static_cast<int>(c.error)));
    }
  }
}

TEST(WindowsKnownFolders, LocalAppDataAndDocumentsAreAbsoluteFolders) {
  for (const auto& folder : {local_app_data_folder(), documents_folder()}) {
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_absolute()) << folder->string();
  }
  // Only the local app data folder is required to exist; the documents folder is checked just for
  // being absolute.
  EXPECT_TRUE(std::filesystem::is_directory(*local_app_data_folder()));
}

TEST(WindowsTimer, HighResolutionTimerWaitsAtLeastTheDueTime) {
  auto timer = create_waitable_timer();
  ASSERT_TRUE(timer.ok()) << timer.error().message;
  const auto start = std::chrono::steady_clock::now();
  // The unit is 100 ns, so 20,000 units make 2 ms.
  timer->set_relative(20'000);  // 2 ms
  timer->wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
  // A zero due time fires at once, so this wait returns promptly and leaves the timer unarmed for
  // the next wait.
  timer->set_relative(0);
  timer->wait();
  timer->wait();  // unarmed: returns at once
}

TEST(WindowsRandom, TwoFillsDiffer) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(fill_random(a).ok());
  ASSERT_TRUE(fill_random(b).ok());
  // Two 32-byte fills match only by a 2^-256 chance, so any equality means the source is not
  // random.
  EXPECT_NE(a, b);
}

TEST(WindowsSharedMemory, NamedMappingOpensWithWholePageRegion) {
  testing::ShmPrefix prefix;
  for (const std::string name : {"Local\\acpmf_physics", "$pcars2$"}) {
    // A 20,700-byte object spans five full 4096-byte pages plus 220 bytes. The region size query
    // therefore rounds up to six pages, which is 24,576 bytes.
    testing::ShmObject page(name, 20'700);
    page.bytes()[100] = std::byte{42};
    auto mapping = open_file_mapping(name);
    ASSERT_TRUE(mapping.has_value()) << name;
    auto view = map_view(*mapping);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->base()[100], std::byte{42});
    EXPECT_EQ(query_region_size(*view), 24'576u);
  }
  // Opening a name that no process created gives an empty optional rather than an error object.
  EXPECT_FALSE(open_file_mapping("Local\\nobody_made_this").has_value());
}

TEST(WindowsSockets, LoopbackListenerRefusesASecondBindOfItsPort) {
  // Port 0 lets the system pick a free port, which port() then reports.
  auto first = listen_tcp_loopback(0, 4);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_NE(first->port(), 0);
  EXPECT_FALSE(listen_tcp_loopback(first->port(), 4).ok());
}

TEST(WindowsSockets, UdpDatagramsOnLoopbackAndATruncatedOne) {
  auto receiver = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(receiver.ok()) << receiver.error().message;
  // The two-second receive timeout makes a lost datagram fail the test rather than hang it.
  ASSERT_TRUE(receiver->set_receive_timeout(2000).ok());
  auto sender = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(sender.ok());
  // Forwarding to a port nobody listens on must not break the sender's next receive.
  ASSERT_TRUE(sender->send_to(LOCALHOST, 9, std::vector<std::uint8_t>{1}).ok());
  // A second socket cannot bind the port the receiver already holds.
  EXPECT_FALSE(bind_udp_socket(LOCALHOST, receiver->local_port()).ok());
  const std::vector<std::uint8_t> datagram{1, 2, 3, 4, 5};
  ASSERT_TRUE(sender->send_to(LOCALHOST, receiver->local_port(), datagram).ok());
  std::array<std::uint8_t, 16> buffer{};
  auto got = receiver->receive(buffer);
  ASSERT_EQ(got.status, ReceiveStatus::Received) << got.error;
  EXPECT_EQ(got.size, 5u);
  // The 40-byte datagram is larger than the 16-byte buffer. The status is Truncated, and size
  // reports the full 40 bytes rather than the 16 that were copied.
  ASSERT_TRUE(sender->send_to(LOCALHOST, receiver->local_port(), std::vector<std::uint8_t>(40, 7)).ok());
  got = receiver->receive(buffer);
  EXPECT_EQ(got.status, ReceiveStatus::Truncated);
  EXPECT_EQ(got.size, 40u);
  // The short 50 ms timeout keeps this check quick. It must end in TimedOut, not in an error left
  // behind by the earlier send to port 9.
  ASSERT_TRUE(sender->set_receive_timeout(50).ok());
  EXPECT_EQ(sender->receive(buffer).status, ReceiveStatus::TimedOut);
}

TEST(WindowsFiles, SharedFileSeesAWriterAndUnicodeNamesOpen) {
  TempDir dir;
  // The non-ASCII file name checks that paths reach the system as wide characters.
  const auto path = dir.path() / u8"k\u00f6rvat.ibt";
  {
    std::FILE* f = open_file(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    // Held open for writing: not openable now, yet readable through the shared open.
    EXPECT_FALSE(is_file_openable_now(path));
    auto reader = SharedFile::open_for_reading(path);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    std::fclose(f);
    // fclose flushed the three bytes of "abc", and the reader opened earlier sees them.
    EXPECT_EQ(*reader->length(), 3u);
  }
  EXPECT_TRUE(is_file_openable_now(path));
  ASSERT_TRUE(write_file_flushed(dir / "out.txt", "xyz").ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "out.txt"), 3u);
  // A folder cannot be opened as a shared file.
  EXPECT_FALSE(SharedFile::open_for_reading(dir.path()).ok());
}

TEST(WindowsFiles, DurableReplaceLeavesOldOrNewAndNoTemporaryFile) {
  TempDir dir;
  const auto target = dir.path() / u8"s\u00e9ssion.json";
  const std::string old_text = "old";
  // The target first holds "old", three bytes long.
  ASSERT_TRUE(write_file_durably(target, std::span(reinterpret_cast<const std::uint8_t*>(
                                                       old_text.data()), old_text.size())).ok());
  {
    // Not committed: the target keeps its old bytes and the temporary file goes away.
    auto abandoned = DurableFile::create(target);
    ASSERT_TRUE(abandoned.ok()) << abandoned.error().message;
    ASSERT_TRUE(abandoned->write(std::string_view("half")).ok());
  }
  // The abandoned replacement left the three-byte "old" in place.
  EXPECT_EQ(std::filesystem::file_size(target), 3u);
  auto file = DurableFile::create(target);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write(std::string_view("newer")).ok());
  ASSERT_TRUE(file->commit().ok());
  // Five bytes means the target now holds "newer".
  EXPECT_EQ(std::filesystem::file_size(target), 5u);
  // A count of one means the target is the folder's only entry: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(sync_directory(dir.path()).ok());
  // Syncing a folder that does not exist fails.
  EXPECT_FALSE(sync_directory(dir / "missing").ok());
  // A target whose folder is missing fails already at create, not at commit.
  EXPECT_FALSE(DurableFile::create(dir / "missing" / "x").ok());
}

// "old" in `target`, held open by `reader` as the C runtime opens a file to read it (no
// FILE_SHARE_DELETE), as a scanner, an indexer or an editor may hold it; then its replacement,
// "newer", ready to commit.
Result<DurableFile> replacement_of_a_read_target(const std::filesystem::path& target, HANDLE& reader) {
  const std::string_view old_text = "old";
  if (auto s = write_file_durably(target, std::span(reinterpret_cast<const std::uint8_t*>(old_text.data()),
                                                    old_text.size()));
      !s)
    return s.take_error();
  // Without FILE_SHARE_DELETE in the share mode, renaming or replacing over the target is refused
  // while this handle stays open.
  reader = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // The error is taken right after CreateFileW, before any other call can overwrite the last
  // error.
  if (reader == INVALID_HANDLE_VALUE) return make_error(os_error_text(last_os_error()));
  auto file = DurableFile::create(target);
  // A failed create is returned as it is, with its own error.
  if (!file) return file;
  if (auto s = file->write(std::string_view("newer")); !s) return s.take_error();
  // The replacement is returned written but uncommitted. The caller then commits it while the
  // reader still holds the target.
  return file;
}

TEST(WindowsFiles, DurableReplaceWaitsForAReaderOfTheTargetToLetGo) {
  TempDir dir;
  const auto target = dir.path() / "session.json";
  HANDLE reader = INVALID_HANDLE_VALUE;
  auto file = replacement_of_a_read_target(target, reader);
  ASSERT_TRUE(file.ok()) << file.error().message;
  // The reader lets go while the replace waits: any moment within its patience will do.
  testing::JoiningThread let_go([reader] {
    // The 200 ms delay makes commit meet the sharing refusal at least once before the handle is
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::CloseHandle(reader);
  });
  const Status committed = file->commit(testing::EVENT_TIMEOUT);
  // Joining before the assertions means the reader's handle is closed before the test can return
  // early.
  let_go.join();
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  EXPECT_EQ(std::filesystem::file_size(target), 5u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WindowsFiles, DurableReplaceGivesUpOnAReaderThatOutlastsItsPatience) {
  TempDir dir;
  const auto target = dir.path() / "session.json";
  HANDLE reader = INVALID_HANDLE_VALUE;
  auto file = replacement_of_a_read_target(target, reader);
  ASSERT_TRUE(file.ok()) << file.error().message;
  const auto started = std::chrono::steady_clock::now();
  // The 300 ms patience is shorter than the reader's hold, which lasts until after commit returns.
  const Status committed = file->commit(std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ::CloseHandle(reader);
  ASSERT_FALSE(committed.ok());
  // The system's refusal, whichever of its two words for it.
  EXPECT_TRUE(committed.error().message == os_error_text(ERROR_ACCESS_DENIED) ||
              committed.error().message == os_error_text(ERROR_SHARING_VIOLATION))
      << committed.error().message;
  // Commit retried for its whole patience before giving up.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The old content stays, and the temporary file goes.
  EXPECT_EQ(std::filesystem::file_size(target), 3u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(file->in_place());
}

TEST(WindowsFiles, DurableReplaceOfAFolderFailsAtOnce) {
  TempDir dir;
  const auto target = dir.path() / "session.json";
  // A folder stands where the target file should be.
  std::filesystem::create_directory(target);
  auto file = DurableFile::create(target);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write(std::string_view("newer")).ok());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(file->commit(testing::EVENT_TIMEOUT).ok());
  // Nothing will let go of a folder: no waiting out the patience.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::EVENT_TIMEOUT / 2);
  // The failed commit left the folder in place.
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(WindowsSystem, ErrorTextExecutableThreadAndLocalTime) {
  // The system's own words (Wine's differ from Windows'), then the code.
  const std::string text = os_error_text(5);
  EXPECT_TRUE(text.ends_with(". (os error 5)")) << text;
  EXPECT_FALSE(text.starts_with("Unknown error")) << text;
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.ok());
  // This is the name of the test executable itself.
  EXPECT_EQ(exe->filename(), "korvat_tests.exe");
  bool lowered = false;
  std::string name;
  // Running these calls on a separate thread means the priority and name changes never touch the
  // thread running the test.
  std::thread([&] {
    lowered = set_current_thread_below_normal();
    set_current_thread_name("telemetry_recorder_thread");
    yield_current_thread();
    name = current_thread_name();
  }).join();
  EXPECT_TRUE(lowered);
  EXPECT_EQ(name, "telemetry_recorder_thread");
  // 200 days after the epoch falls in mid-1970. Any UTC offset of up to 14 hours keeps that in
  // year 70, counted from 1900.
  auto local = local_time(86'400 * 200);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->tm_year, 70);
  // 14 hours, or 50,400 seconds, is the widest offset from UTC in use.
  EXPECT_LE(std::abs(local->utc_offset_seconds), 14 * 3600);
}

TEST(WindowsSystem, ErrorTextsByTheirKind) {
  // errno 13 is an access error; Windows code 13 is ERROR_INVALID_DATA.
  const std::string access = errno_text(EACCES);
  EXPECT_EQ(access, "Permission denied (os error 13)");
  EXPECT_NE(access, os_error_text(13));
  EXPECT_EQ(error_code_text(std::make_error_code(std::errc::permission_denied)), access);
  EXPECT_EQ(error_code_text(std::error_code(5, std::system_category())), os_error_text(5));
  // A real C runtime failure: a directory cannot be opened as a file.
  TempDir dir;
  // errno is cleared first, so the checks below read only the error from this open.
  errno = 0;
  EXPECT_EQ(open_file(dir.path(), "rb"), nullptr);
  // The text ends with the C runtime's errno value, not with a Windows code.
  EXPECT_TRUE(errno_text(errno).ends_with(fmt::format("(os error {})", errno)));
  EXPECT_FALSE(errno_text(errno).starts_with("Unknown error")) << errno_text(errno);
}

TEST(WindowsCommandLine, Utf16ArgumentsBecomeUtf8) {
  // The last argument holds an unpaired high surrogate. It is expected back as the UTF-8 encoding
  // of the replacement character U+FFFD rather than as invalid bytes.
  const auto args = split_command_line(u"korvat-agent.exe --data \"C:\\Dane\\\u0141\u00F3d\u017A\" --x=\xD800");
  EXPECT_EQ(args, (std::vector<std::string>{"korvat-agent.exe", "--data",
                                            "C:\\Dane\\\xC5\x81\xC3\xB3" "d\xC5\xBA",
                                            "--x=\xEF\xBF\xBD"}));
  // With no argc or argv given, the process's own command line is read, and its first entry names
  // the test binary.
  const auto own = command_line_arguments(0, nullptr);
  ASSERT_FALSE(own.empty());
  // Either spelling is accepted, with or without the .exe suffix.
  EXPECT_TRUE(own[0].ends_with("korvat_tests.exe") || own[0].ends_with("korvat_tests")) << own[0];
}

TEST(WindowsConsoleEvents, HandlerRunsForAControlEvent) {
  // The event is manual-reset and starts unset, so a signal from the handler stays visible to the
  // wait.
  HANDLE seen = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // prepare_console_events is called before the handler is installed.
  prepare_console_events();
  ASSERT_TRUE(install_console_event_handler([seen] { ::SetEvent(seen); }).ok());
  // Ctrl+Break reaches every process of the console group; the handler says it was handled.
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) == 0) GTEST_SKIP() << "no console to send an event to";
  // Waiting up to 5 s leaves room for the handler to run on its own thread.
  EXPECT_EQ(::WaitForSingleObject(seen, 5000), WAIT_OBJECT_0);
  ::CloseHandle(seen);
}

}  // namespace
}  // namespace korvat::platform
