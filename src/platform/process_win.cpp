#include "platform/process.h"

#include <windows.h>

#include <string>

#include "platform/code_signature_win.h"
#include "platform/os_error.h"

namespace korvat::platform {

struct Process::Handle {
  HANDLE process = nullptr;
  ~Handle() {
    if (process != nullptr) ::CloseHandle(process);
  }
};

Process::Process(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<bool> Process::is_running() {
  if (!handle_ || handle_->process == nullptr) return false;
  const DWORD rc = ::WaitForSingleObject(handle_->process, 0);
  if (rc == WAIT_TIMEOUT) return true;
  if (rc == WAIT_OBJECT_0) return false;
  return make_error(os_error_text(last_os_error()));
}

Result<Process> start_process(const SignedExecutable& program) {
  // The verified file is still held open, sharing only reading: what starts is what was checked.
  const std::wstring application = program.handle().path.wstring();
  std::wstring command_line = L"\"" + application + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handle inheritance: the installer gets none of the agent's sockets or files.
  if (::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &info) == 0)
    return make_error(os_error_text(last_os_error()));
  ::CloseHandle(info.hThread);
  auto handle = std::make_unique<Process::Handle>();
  handle->process = info.hProcess;
  return Process(std::move(handle));
}

}  // namespace korvat::platform
