#include "platform/thread.h"

#include <windows.h>

#include <memory>

#include "platform/win_text.h"

namespace korvat::platform {

namespace {

// Not a thread_local std::string: MinGW frees thread_local storage before running destructors,
// so a named thread's end freed a pointer read from freed memory. A fiber-local slot's callback
// frees the name instead.
void WINAPI free_name(void* name) { delete static_cast<std::string*>(name); }

DWORD name_slot() {
  static const DWORD slot = ::FlsAlloc(free_name);
  return slot;
}

std::string* own_name() {
  const DWORD slot = name_slot();
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  return static_cast<std::string*>(::FlsGetValue(slot));
}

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
  if (std::string* own = own_name()) {
    own->assign(name);
  } else if (name_slot() != FLS_OUT_OF_INDEXES) {
    auto fresh = std::make_unique<std::string>(name);
    if (::FlsSetValue(name_slot(), fresh.get())) fresh.release();
  }
  if (const SetThreadDescriptionFn fn = set_thread_description()) {
    const std::wstring wide = to_wide(name);
    fn(::GetCurrentThread(), wide.c_str());
  }
}

const std::string& current_thread_name() {
  static const std::string unnamed;
  const std::string* own = own_name();
  return own != nullptr ? *own : unnamed;
}

}  // namespace korvat::platform
