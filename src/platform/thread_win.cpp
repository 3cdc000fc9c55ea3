#include "platform/thread.h"

#include <windows.h>

#include "platform/win_text.h"

namespace korvat::platform {

namespace {

thread_local std::string t_name;

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on; looked up so older systems still start.
SetThreadDescriptionFn set_thread_description() {
  static const SetThreadDescriptionFn fn = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return SetThreadDescriptionFn{};
    return reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  }();
  return fn;
}

}  // namespace

bool set_current_thread_below_normal() {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

void yield_current_thread() { ::SwitchToThread(); }

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  if (const SetThreadDescriptionFn fn = set_thread_description()) {
    const std::wstring wide = to_wide(name);
    fn(::GetCurrentThread(), wide.c_str());
  }
}

const std::string& current_thread_name() { return t_name; }

}  // namespace korvat::platform
