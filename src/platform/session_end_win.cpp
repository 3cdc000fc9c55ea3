/*
 * Turns end-session and close messages into calls of the handler that set_session_end_handler
 * stores under a mutex. Any window procedure may pass its messages to handle_session_end_message,
 * and window_proc does so for the hidden window. A HiddenWindow's start waits until its own thread
 * has made the window. That thread pumps messages until the destructor posts WM_QUIT, then
 * destroys the window.
 */
#include "platform/session_end.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os_error.h"
#include "platform/thread.h"

namespace korvat::platform {

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"KorvatSessionEndWindow";

std::mutex g_mutex;
SessionEndHandler g_handler;

// Returns a copy, so the callbacks run without the mutex held, and a handler set meanwhile applies
// from the next message on.
SessionEndHandler current_handler() {
  std::lock_guard lock(g_mutex);
  return g_handler;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  std::intptr_t result = 0;
  if (handle_session_end_message(hwnd, message, wparam, lparam, result)) return result;
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

class HiddenWindow final : public SessionEndWindow {
 public:
  ~HiddenWindow() override {
    // thread_id_ is nonzero only when the window exists, so WM_QUIT goes only to a thread in the
    // loop. GetMessageW then returns 0, and run destroys the window before the join returns.
    if (thread_id_ != 0) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
  }
  void* native() const override { return hwnd_; }

  Status start() {
    static std::once_flag registered;
    // Registered once per process, however many hidden windows are opened.
    std::call_once(registered, [] {
      WNDCLASSEXW cls{};
      cls.cbSize = sizeof(cls);
      cls.lpfnWndProc = &window_proc;
      cls.hInstance = ::GetModuleHandleW(nullptr);
      cls.lpszClassName = WINDOW_CLASS;
      ::RegisterClassExW(&cls);
    });
    // The wait's predicate reads started_ under this lock, so a notify that comes before the wait
    // is not missed.
    std::unique_lock lock(mutex_);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return make_error(os_error_text(e.code().value()));
    }
    ready_.wait(lock, [&] { return started_; });
    if (hwnd_ == nullptr) return make_error("Cannot create the session-end window: " + error_);
    return {};
  }

 private:
  void run() {
    set_current_thread_name("session_end");
    // A top-level window: message-only windows are not asked at the end of a session.
    HWND hwnd = ::CreateWindowExW(0, WINDOW_CLASS, L"Korvat", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, ::GetModuleHandleW(nullptr), nullptr);
    {
      std::lock_guard lock(mutex_);
      hwnd_ = hwnd;
      if (hwnd == nullptr) error_ = os_error_text(last_os_error());
      // Zero when creation failed. The destructor then posts nothing and only joins a thread that
      // has already returned.
      thread_id_ = hwnd != nullptr ? ::GetCurrentThreadId() : 0;
      started_ = true;
    }
    ready_.notify_all();
    if (hwnd == nullptr) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::DestroyWindow(hwnd);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  HWND hwnd_ = nullptr;
  DWORD thread_id_ = 0;
  std::string error_;
  std::thread thread_;
};

}  // namespace

void set_session_end_handler(SessionEndHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

bool handle_session_end_message(void* window, unsigned message, std::uintptr_t wparam,
                                std::intptr_t, std::intptr_t& result) {
  HWND hwnd = static_cast<HWND>(window);
  if (message == WM_CLOSE) {
    SessionEndHandler handler = current_handler();
    if (!handler.close_requested) return false;
    handler.close_requested();
    result = 0;
    return true;
  }
  if (message == WM_QUERYENDSESSION) {
    // The session may end: the system shows why the answer to WM_ENDSESSION takes its time.
    ::ShutdownBlockReasonCreate(hwnd, SESSION_END_REASON);
    result = TRUE;
    return true;
  }
  if (message != WM_ENDSESSION) return false;
  // When wparam is FALSE the session goes on: no stop starts, and only the reason set at
  // WM_QUERYENDSESSION is taken away.
  if (wparam != FALSE) {
    // The session ends once this returns: the stop runs and its laps are stored first.
    SessionEndHandler handler = current_handler();
    if (handler.begin_stop) handler.begin_stop();
    // The answer is held for at most 30 seconds. Whether the save finished is ignored, since the
    // answer is the same either way.
    if (handler.wait_saved) (void)handler.wait_saved(SESSION_END_SAVE_LIMIT);
  }
  ::ShutdownBlockReasonDestroy(hwnd);
  result = 0;
  return true;
}

Result<std::unique_ptr<SessionEndWindow>> open_session_end_window() {
  auto window = std::make_unique<HiddenWindow>();
  // On failure the HiddenWindow is destroyed here. Any thread it started has already returned, so
  // the destructor only joins it.
  if (auto s = window->start(); !s) return s.take_error();
  return std::unique_ptr<SessionEndWindow>(std::move(window));
}

}  // namespace korvat::platform
