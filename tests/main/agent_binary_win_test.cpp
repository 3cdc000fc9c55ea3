// The built korvat-agent.exe itself: a windowed program that runs without a console.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/executable.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "support/missing_drive.h"
#include "support/temp_dir.h"

namespace korvat {
namespace {

namespace fs = std::filesystem;

// A 16-bit field of a PE image's optional header, at `offset` in it: the fields up to the
// Subsystem (68) lie at the same places in PE32 and PE32+. -1 for what is not a PE image.
int pe_optional_u16(const fs::path& image, std::size_t offset) {
  std::ifstream in(image, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) { return at + 2 <= bytes.size() ? bytes[at] | bytes[at + 1] << 8 : -1; };
  auto u32 = [&](std::size_t at) -> std::int64_t {
    if (at + 4 > bytes.size()) return -1;
    return std::int64_t(bytes[at]) | std::int64_t(bytes[at + 1]) << 8 | std::int64_t(bytes[at + 2]) << 16 |
           std::int64_t(bytes[at + 3]) << 24;
  };
  if (u16(0) != 0x5A4D) return -1;  // "MZ"
  const std::int64_t pe = u32(0x3C);
  if (pe < 0 || u32(static_cast<std::size_t>(pe)) != 0x00004550) return -1;  // "PE\0\0"
  // 4 bytes of signature and the 20-byte file header, then the optional header.
  return u16(static_cast<std::size_t>(pe) + 24 + offset);
}

int pe_subsystem(const fs::path& image) { return pe_optional_u16(image, 68); }

TEST(AgentBinary, IsAWindowedProgram) {
  EXPECT_EQ(pe_subsystem(fs::absolute(KORVAT_AGENT_BINARY)), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  // The test program is a console one: the field is read where it lies.
  auto self = platform::current_executable_path();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(pe_subsystem(*self), IMAGE_SUBSYSTEM_WINDOWS_CUI);
}

// Runs the agent with `arguments` (and the environment variable `name`=`value` added), and returns
// what it wrote to its standard output and error.
std::string run_agent_output(const std::wstring& arguments, const wchar_t* name = nullptr,
                             const wchar_t* value = nullptr) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (::CreatePipe(&read_end, &write_end, &inherit, 0) == 0) return "no pipe";
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const fs::path agent = fs::absolute(KORVAT_AGENT_BINARY);
  std::wstring command = L"\"" + agent.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  if (name != nullptr) ::SetEnvironmentVariableW(name, value);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(agent.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  if (name != nullptr) ::SetEnvironmentVariableW(name, nullptr);
  ::CloseHandle(write_end);
  std::string out;
  if (started != 0) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) != 0 && n > 0) out.append(buffer, n);
    ::WaitForSingleObject(process.hProcess, 60000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(read_end);
  return out;
}

// Whole agents take turns: one instance lock (under the local application data) serves every
// test of the Wine prefix, and ctest runs tests side by side.
class InstanceTurn {
 public:
  InstanceTurn() : mutex_(::CreateMutexW(nullptr, FALSE, L"KorvatAgentBinaryTestInstanceTurn")) {
    if (mutex_ != nullptr) ::WaitForSingleObject(mutex_, INFINITE);
  }
  ~InstanceTurn() {
    if (mutex_ == nullptr) return;
    ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
  }
  InstanceTurn(const InstanceTurn&) = delete;
  InstanceTurn& operator=(const InstanceTurn&) = delete;

 private:
  HANDLE mutex_;
};

// The agent started with `arguments` and no standard streams at all, as the desktop or a shell
// starts a windowed program; ended by force when a test leaves it running.
class Agent {
 public:
  explicit Agent(const std::wstring& arguments) {
    const fs::path agent = fs::absolute(KORVAT_AGENT_BINARY);
    std::wstring command = L"\"" + agent.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // and none of them
    started_ = ::CreateProcessW(agent.c_str(), command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                                nullptr, &startup, &process_) != 0;
  }
  ~Agent() {
    if (!started_) return;
    if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.hProcess, 99);
    ::CloseHandle(process_.hThread);
    ::CloseHandle(process_.hProcess);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return process_.dwProcessId; }
  // The exit code once the agent has ended within `limit_ms`, else nothing.
  std::optional<DWORD> wait(DWORD limit_ms) const {
    if (!started_ || ::WaitForSingleObject(process_.hProcess, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 1;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

std::wstring dirs_arguments(const testing::TempDir& dir) {
  return L"--log-dir \"" + (dir.path() / "logs").wstring() + L"\" --data \"" + (dir.path() / "data").wstring() +
         L"\"";
}

std::string read_log(const testing::TempDir& dir) {
  std::ifstream in(dir.path() / "logs" / "korvat_rCURRENT.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The instance lock, held as a first agent holds it: an agent started meanwhile ends after its
// first steps.
platform::FileLock hold_instance_lock() {
  auto app_data = platform::local_app_data_folder();
  EXPECT_TRUE(app_data.has_value());
  platform::FileLock held = platform::FileLock::acquire(app_data.value_or(".") / "Korvat" / "korvat-agent.lock");
  EXPECT_EQ(held.outcome(), platform::FileLock::Outcome::Locked) << held.error();
  return held;
}

// A second agent, while the instance lock is held as a first agent holds it: it only logs that
// one runs and exits with 0. Returns its log.
std::string run_second_agent() {
  InstanceTurn turn;
  platform::FileLock held = hold_instance_lock();
  testing::TempDir dir;
  Agent agent(dirs_arguments(dir));
  EXPECT_TRUE(agent.started());
  EXPECT_EQ(agent.wait(120000), std::optional<DWORD>(0));
  return read_log(dir);
}

TEST(AgentBinary, LogsToItsFileWithoutAConsoleOrStandardStreams) {
  const std::string log = run_second_agent();
  EXPECT_NE(log.find("] WARN Korvat Telemetry Agent is already running. Exiting.\n"), std::string::npos) << log;
}

// The agent's top-level windows whose class begins with `class_prefix`: by default its own (the
// tray's, or the hidden one that hears a logoff).
std::vector<HWND> agent_windows(DWORD pid, std::wstring_view class_prefix = L"Korvat") {
  struct Search {
    DWORD pid;
    std::wstring_view class_prefix;
    std::vector<HWND> found;
  } search{pid, class_prefix, {}};
  ::EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, 64);
        if (owner == s->pid && std::wstring_view(name).starts_with(s->class_prefix)) s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The agent's windows once it runs (a start under Wine can take a few seconds); none when it
// ended first.
std::vector<HWND> wait_for_windows(const Agent& agent) {
  std::vector<HWND> windows;
  for (int i = 0; i < 600 && windows.empty() && !agent.wait(0); ++i) {
    ::Sleep(100);
    windows = agent_windows(agent.pid());
  }
  return windows;
}

// An agent in folders of its own, running once its windows are there; whole agents take turns.
struct RunningAgent {
  InstanceTurn turn;
  testing::TempDir dir;
  Agent agent{dirs_arguments(dir)};
  std::vector<HWND> windows = wait_for_windows(agent);
};

// It stopped as the tray's Exit stops it, after the line that says why, within `limit_ms`.
void expect_stopped_as_by_exit(const RunningAgent& run, std::string_view why, DWORD limit_ms = 30000) {
  EXPECT_EQ(run.agent.wait(limit_ms), std::optional<DWORD>(0)) << read_log(run.dir);
  const std::string log = read_log(run.dir);
  EXPECT_NE(log.find("] WARN " + std::string(why) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Tray icon manager stopped\n"), std::string::npos) << log;
}

// Runs a program of the system and returns its exit code.
std::optional<DWORD> run_system_program(std::wstring command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                       &startup, &process) == 0)
    return std::nullopt;
  std::optional<DWORD> code;
  if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
    DWORD value = 1;
    ::GetExitCodeProcess(process.hProcess, &value);
    code = value;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

// A plain close, as scripts and installers send it first: the same stop as the tray's Exit.
TEST(AgentBinary, PlainCloseStopsTheAgentAsTheTrayExitDoes) {
  struct Case {
    const char* name;
    std::function<void(DWORD pid, const std::vector<HWND>& windows)> close;
  };
  const std::vector<Case> cases{
      {"taskkill without /F",
       [](DWORD pid, const std::vector<HWND>&) {
         EXPECT_EQ(run_system_program(L"taskkill.exe /pid " + std::to_wstring(pid)), std::optional<DWORD>(0));
       }},
      {"WM_CLOSE to its window",
       [](DWORD, const std::vector<HWND>& windows) { ::PostMessageW(windows.front(), WM_CLOSE, 0, 0); }},
      // Found by the name of its file: the process runs under korvat-agent.exe.
      {"taskkill /im without /F",
       [](DWORD, const std::vector<HWND>&) { (void)run_system_program(L"taskkill.exe /im korvat-agent.exe"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningAgent run;
    ASSERT_TRUE(run.agent.started());
    ASSERT_FALSE(run.windows.empty()) << read_log(run.dir);

    c.close(run.agent.pid(), run.windows);
    expect_stopped_as_by_exit(run, "Close requested. Stopping Korvat Telemetry Agent");
  }
}

// The icon's callback message, as the shell sends it for a click on the icon.
constexpr UINT ICON_CLICKED = WM_APP + 1;

// A popup menu of the agent on the screen (the system's menu windows have the class "#32768").
bool agent_menu_shown(DWORD pid) {
  for (HWND menu : agent_windows(pid, L"#32768"))
    if (::IsWindowVisible(menu)) return true;
  return false;
}

LRESULT send_as_the_system(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  EXPECT_NE(::SendMessageTimeoutW(hwnd, message, wparam, lparam, SMTO_NORMAL, 60'000, &result), 0);
  return static_cast<LRESULT>(result);
}

// The menu's own loop holds the tray's thread while it is open: a stop ends it, and the agent
// stops as it does without the menu.
TEST(AgentBinary, StopWithTheTrayMenuOpenEndsTheMenuAndTheAgent) {
  struct Case {
    const char* name;
    const char* logged;
    std::function<void(DWORD pid, HWND tray)> stop;
  };
  const std::vector<Case> cases{
      {"WM_CLOSE to the tray's window", "Close requested. Stopping Korvat Telemetry Agent",
       [](DWORD, HWND tray) { ::PostMessageW(tray, WM_CLOSE, 0, 0); }},
      {"a logoff", "Session ending. Stopping Korvat Telemetry Agent",
       [](DWORD, HWND tray) {
         EXPECT_EQ(send_as_the_system(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
         EXPECT_EQ(send_as_the_system(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF), 0);
       }},
      {"taskkill without /F", "Close requested. Stopping Korvat Telemetry Agent",
       [](DWORD pid, HWND) { (void)run_system_program(L"taskkill.exe /pid " + std::to_wstring(pid)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningAgent run;
    ASSERT_TRUE(run.agent.started());
    const std::vector<HWND> trays = agent_windows(run.agent.pid(), L"KorvatTrayWindow");
    ASSERT_EQ(trays.size(), 1u) << read_log(run.dir);

    ::PostMessageW(trays.front(), ICON_CLICKED, 0, WM_RBUTTONUP);
    bool shown = false;
    for (int i = 0; i < 600 && !(shown = agent_menu_shown(run.agent.pid())); ++i) ::Sleep(50);
    ASSERT_TRUE(shown) << read_log(run.dir);

    c.stop(run.agent.pid(), trays.front());
    // As without the menu: the stop itself takes milliseconds, Wine's messages a few seconds.
    expect_stopped_as_by_exit(run, c.logged, 10000);
  }
}

// The process is the build's file itself, under its own name: not the target of a link.
TEST(AgentBinary, RunsAsTheFileKorvatAgentExe) {
  RunningAgent run;
  ASSERT_TRUE(run.agent.started());
  ASSERT_FALSE(run.windows.empty()) << read_log(run.dir);

  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.agent.pid());
  ASSERT_NE(process, nullptr);
  std::wstring image(MAX_PATH * 4, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  const BOOL named = ::QueryFullProcessImageNameW(process, 0, image.data(), &length);
  ::CloseHandle(process);
  ASSERT_NE(named, 0);
  image.resize(length);
  EXPECT_EQ(fs::path(image).filename().wstring(), L"korvat-agent.exe") << fs::path(image).string();
  const std::wstring built = fs::absolute(KORVAT_AGENT_BINARY).lexically_normal().make_preferred().wstring();
  EXPECT_EQ(::CompareStringOrdinal(image.c_str(), -1, built.c_str(), -1, TRUE), CSTR_EQUAL)
      << fs::path(image).string() << " is not " << fs::path(built).string();

  ::PostMessageW(run.windows.front(), WM_CLOSE, 0, 0);
  expect_stopped_as_by_exit(run, "Close requested. Stopping Korvat Telemetry Agent");
}

// A start-up error of the folders names the Windows error, and the log has it too: the log folder
// is made on its own, and a windowed program's standard error is seldom seen.
TEST(AgentBinary, ADirectoryErrorNamesTheSystemsReasonAlsoInTheLog) {
  const std::string drive = testing::missing_drive();
  ASSERT_FALSE(drive.empty()) << "every drive letter is taken";
  const std::string data = drive + "\\nodrive\\data";
  const std::string error = "Failed to create application directories: cannot create " + data + ": " +
                            platform::os_error_text(static_cast<int>(testing::missing_drive_error()));
  InstanceTurn turn;
  // Held as by another agent, so that this one ends right after its first steps.
  platform::FileLock held = hold_instance_lock();
  testing::TempDir dir;
  const std::string out = run_agent_output(L"--log-dir \"" + (dir.path() / "logs").wstring() + L"\" --data " +
                                           fs::path(data).wstring());
  EXPECT_NE(out.find(error), std::string::npos) << out;
  EXPECT_NE(read_log(dir).find("] ERROR " + error + "\n"), std::string::npos) << read_log(dir);
}

// A console of the test's own, standing in for the cmd.exe or PowerShell window the agent is
// typed into; the test's standard handles are put back afterwards.
class OwnConsole {
 public:
  OwnConsole() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      saved_.emplace_back(which, ::GetStdHandle(which));
    ::FreeConsole();
    ok_ = ::AllocConsole() != 0;
  }
  ~OwnConsole() {
    ::FreeConsole();
    for (auto [which, handle] : saved_) ::SetStdHandle(which, handle);
  }
  OwnConsole(const OwnConsole&) = delete;
  OwnConsole& operator=(const OwnConsole&) = delete;

  bool ok() const { return ok_; }
  // Every line of the screen buffer, trailing blanks cut.
  std::string text() const {
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return "no console output";
    CONSOLE_SCREEN_BUFFER_INFO info{};
    std::string text;
    if (::GetConsoleScreenBufferInfo(out, &info) != 0) {
      std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
      for (SHORT y = 0; y < info.dwSize.Y; ++y) {
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read);
        std::wstring line = row.substr(0, read);
        line.erase(line.find_last_not_of(L' ') + 1);
        for (wchar_t c : line) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        text.push_back('\n');
      }
    }
    ::CloseHandle(out);
    return text;
  }

 private:
  bool ok_ = false;
  std::vector<std::pair<DWORD, HANDLE>> saved_;
};

// Typed into a console, the windowed program's answers show there.
TEST(AgentBinary, AnswersInTheConsoleItWasStartedFrom) {
  struct Case {
    const wchar_t* arguments;
    const char* shown;
    DWORD code;
  };
  const std::vector<Case> cases{
      {L"--version", "korvat-agent 1.8.0", 0},
      {L"--help", "--register-autostart", 0},
      {L"--no-such-option", "unexpected argument '--no-such-option'", 2},
      // A value that is not there counts as removed: nothing of the prefix's registry changes.
      {L"--unregister-autostart", "Auto start disabled successfully.", 0},
  };
  OwnConsole console;
  ASSERT_TRUE(console.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Agent agent(c.arguments);
    ASSERT_TRUE(agent.started());
    EXPECT_EQ(agent.wait(60000), std::optional<DWORD>(c.code));
    EXPECT_NE(console.text().find(c.shown), std::string::npos) << console.text();
  }
}

// Redirected, an answer stays where it was sent; a run of the agent does not take the console.
TEST(AgentBinary, RedirectedAnswersAndTheRunningAgentLeaveTheConsoleAlone) {
  OwnConsole console;
  ASSERT_TRUE(console.ok());
  const std::string before = console.text();
  EXPECT_NE(run_agent_output(L"--version").find("korvat-agent 1.8.0"), std::string::npos);

  // A run that ends with a line for standard error, since another agent holds the lock.
  EXPECT_NE(run_second_agent().find("already running"), std::string::npos);
  EXPECT_EQ(console.text(), before);
}

// What Explorer and Task Manager show of the .exe, and the manifest it starts with.
TEST(AgentBinary, CarriesItsVersionAndManifest) {
  const fs::path agent = fs::absolute(KORVAT_AGENT_BINARY);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(agent.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<std::byte> info(size);
  ASSERT_NE(::GetFileVersionInfoW(agent.c_str(), 0, size, info.data()), 0);
  auto query = [&](const std::wstring& path, UINT& length) -> const void* {
    void* value = nullptr;
    length = 0;
    return ::VerQueryValueW(info.data(), path.c_str(), &value, &length) != 0 ? value : nullptr;
  };
  UINT length = 0;
  const auto* translation = static_cast<const WORD*>(query(L"\\VarFileInfo\\Translation", length));
  ASSERT_NE(translation, nullptr);
  ASSERT_GE(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);  // Unicode
  const std::vector<std::pair<std::wstring, std::wstring>> strings{
      {L"FileDescription", L"Korvat Telemetry Agent"},
      {L"ProductName", L"Korvat Telemetry Agent"},
      {L"FileVersion", L"1.8.0"},
      {L"ProductVersion", L"1.8.0"},
      {L"OriginalFilename", L"korvat-agent.exe"},
  };
  for (const auto& [name, expected] : strings) {
    const auto* value = static_cast<const wchar_t*>(query(L"\\StringFileInfo\\040904B0\\" + name, length));
    ASSERT_NE(value, nullptr) << fs::path(name).string();
    EXPECT_EQ(std::wstring(value), expected) << fs::path(name).string();
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query(L"\\", length));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 8u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 8u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  // The image's own version fields (MajorImageVersion, MinorImageVersion).
  EXPECT_EQ(pe_optional_u16(agent, 44), 1);
  EXPECT_EQ(pe_optional_u16(agent, 46), 8);

  HMODULE image = ::LoadLibraryExW(agent.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // the process's manifest
  std::string manifest;
  if (found != nullptr) {
    const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
    if (bytes != nullptr) manifest.assign(bytes, ::SizeofResource(image, found));
  }
  ::FreeLibrary(image);
  ASSERT_FALSE(manifest.empty()) << "no manifest";
  for (const char* part : {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
                           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
                           ">true/pm</dpiAware>", ">PerMonitorV2, PerMonitor</dpiAwareness>",
                           ">true</longPathAware>"})
    EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;
}

TEST(AgentBinary, AllocatesWithMimalloc) {
  // A static mimalloc cannot replace malloc on Windows; operator new and delete are its. Its
  // statistics at exit show the pages it handed out and took back.
  const std::string out = run_agent_output(L"--help", L"MIMALLOC_SHOW_STATS", L"1");
  const auto stats = out.find("heap stats:");
  ASSERT_NE(stats, std::string::npos) << out;
  std::istringstream pages(out.substr(out.find("pages:", stats) + 6));
  std::string peak, total, freed;
  pages >> peak >> total >> freed;
  EXPECT_GT(std::atoi(freed.c_str()), 0) << out.substr(stats);
}

}  // namespace
}  // namespace korvat
