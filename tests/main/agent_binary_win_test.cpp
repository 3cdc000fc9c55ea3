// The built korvat-agent.exe itself: a windowed program that runs without a console.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/executable.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"
#include "support/temp_dir.h"

namespace korvat {
namespace {

namespace fs = std::filesystem;

// The Subsystem field of a PE image's optional header (the same place in PE32 and PE32+).
int pe_subsystem(const fs::path& image) {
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
  return u16(static_cast<std::size_t>(pe) + 24 + 68);
}

TEST(AgentBinary, IsAWindowedProgram) {
  EXPECT_EQ(pe_subsystem(fs::absolute(KORVAT_AGENT_BINARY)), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  // The test program is a console one: the field is read where it lies.
  auto self = platform::current_executable_path();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(pe_subsystem(*self), IMAGE_SUBSYSTEM_WINDOWS_CUI);
}

TEST(AgentBinary, LogsToItsFileWithoutAConsoleOrStandardStreams) {
  // A second agent only logs that one runs and exits: hold the instance lock as the first one.
  auto app_data = platform::local_app_data_folder();
  ASSERT_TRUE(app_data.has_value());
  platform::FileLock held = platform::FileLock::acquire(*app_data / "Korvat" / "korvat-agent.lock");
  ASSERT_EQ(held.outcome(), platform::FileLock::Outcome::Locked) << held.error();

  testing::TempDir dir;
  const fs::path agent = fs::absolute(KORVAT_AGENT_BINARY);
  std::wstring command = L"\"" + agent.wstring() + L"\" --log-dir \"" + (dir.path() / "logs").wstring() +
                         L"\" --data \"" + (dir.path() / "data").wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // and none of them: no console, no streams
  PROCESS_INFORMATION process{};
  ASSERT_NE(::CreateProcessW(agent.c_str(), command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                             nullptr, nullptr, &startup, &process),
            0);
  ASSERT_EQ(::WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u);

  std::ifstream in(dir.path() / "logs" / "korvat_rCURRENT.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("] WARN Korvat Telemetry Agent is already running. Exiting.\n"), std::string::npos)
      << text.str();
}

// Runs the agent with `arguments` and the environment variable `name`=`value` added, and returns
// what it wrote to its standard output and error.
std::string run_agent_output(const std::wstring& arguments, const wchar_t* name, const wchar_t* value) {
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
  ::SetEnvironmentVariableW(name, value);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(agent.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  ::SetEnvironmentVariableW(name, nullptr);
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
