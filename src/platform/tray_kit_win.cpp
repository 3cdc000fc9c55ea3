// The notification-area icon on Windows: Shell_NotifyIconW on a hidden window of the thread that
// builds the icon, and a popup menu on a left or right click. Everything runs in pump().
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/os_error.h"
#include "platform/session_end.h"
#include "platform/tray_kit.h"
#include "platform/win_text.h"

namespace korvat::platform {
namespace {

constexpr UINT NOTIFY_MESSAGE = WM_APP + 1;
// Posted by the stopper: ends an open menu on the thread that runs it.
constexpr UINT STOP_MESSAGE = WM_APP + 2;
constexpr wchar_t WINDOW_CLASS[] = L"KorvatTrayWindow";

std::atomic<UINT> next_icon_id{1};

std::string last_error_text() { return os_error_text(last_os_error()); }

// An icon handle from straight-alpha pixels: a top-down 32-bit BGRA colour bitmap, whose alpha
// channel the icon uses, and an all-clear mask.
Result<HICON> make_icon(const TrayIconImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) {
    return make_error("Cannot create the icon bitmap: " + last_error_text());
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // Monochrome rows are padded to 16 bits.
  std::vector<std::uint8_t> mask_bits(((image.width + 15) / 16) * 2 * image.height, 0);
  HBITMAP mask = ::CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1,
                                1, mask_bits.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask != nullptr ? ::CreateIconIndirect(&info) : nullptr;
  const std::string error = icon == nullptr ? last_error_text() : std::string();
  if (mask != nullptr) ::DeleteObject(mask);
  ::DeleteObject(colour);
  if (icon == nullptr) return make_error("Cannot create the icon: " + error);
  return icon;
}

// Menu texts take "&" as the access-key marker; ours have none.
std::wstring menu_text(std::string_view text) {
  std::wstring out;
  for (wchar_t c : to_wide(text)) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

class NotifyIcon final : public TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> create(TrayIconSettings settings);
  ~NotifyIcon() override;

  void pump() override;
  void wait(std::optional<std::chrono::milliseconds> timeout) override;
  std::function<void()> waker() override;
  std::function<void()> stopper() override;
  Status set_icon(const TrayIconImage& icon) override;
  void set_menu(std::shared_ptr<TrayNativeMenu> menu) override;
  std::optional<TrayMenuEvent> try_recv_menu_event() override;

 private:
  NotifyIcon(TrayIconSettings settings, HICON icon);
  Status start();
  NOTIFYICONDATAW notify_data(UINT flags) const;
  void add();
  bool stopping() const;
  void show_menu();
  void on_command(UINT command);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  HWND hwnd_ = nullptr;
  // The thread that owns the window and pumps it: wakers post to its queue.
  DWORD thread_id_ = ::GetCurrentThreadId();
  UINT id_;
  UINT taskbar_created_ = 0;
  HICON icon_;
  std::wstring tooltip_;
  std::shared_ptr<TrayNativeMenu> menu_;
  std::deque<TrayMenuEvent> events_;
  // Shared with stoppers, which may outlive the icon: the window is forgotten before it is
  // destroyed, so nothing is posted to a handle the system may have given to another window.
  struct StopLine {
    std::mutex mutex;
    HWND window = nullptr;
    bool stopping = false;
  };
  std::shared_ptr<StopLine> stop_line_ = std::make_shared<StopLine>();
};

NotifyIcon::NotifyIcon(TrayIconSettings settings, HICON icon)
    : id_(next_icon_id++),
      icon_(icon),
      tooltip_(to_wide(settings.tooltip)),
      menu_(settings.menu ? std::move(settings.menu)
                          : std::make_shared<TrayNativeMenu>(std::vector<TrayMenuEntry>{})) {}

NotifyIcon::~NotifyIcon() {
  {
    std::lock_guard lock(stop_line_->mutex);
    stop_line_->window = nullptr;
  }
  if (hwnd_ != nullptr) {
    NOTIFYICONDATAW data = notify_data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    ::DestroyWindow(hwnd_);
  }
  if (icon_ != nullptr) ::DestroyIcon(icon_);
}

Result<std::unique_ptr<TrayIcon>> NotifyIcon::create(TrayIconSettings settings) {
  auto icon = make_icon(settings.icon);
  if (!icon) return icon.take_error();
  std::unique_ptr<NotifyIcon> tray(new NotifyIcon(std::move(settings), *icon));
  if (auto s = tray->start(); !s) return s.take_error();
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

Status NotifyIcon::start() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = &NotifyIcon::window_proc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = WINDOW_CLASS;
    ::RegisterClassExW(&cls);
  });
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window, not a message-only one: only top-level windows hear the
  // broadcast that the notification area was re-created.
  hwnd_ = ::CreateWindowExW(0, WINDOW_CLASS, L"Korvat", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                            nullptr, ::GetModuleHandleW(nullptr), this);
  if (hwnd_ == nullptr) {
    return make_error("Cannot create the tray icon's window: " + last_error_text());
  }
  {
    std::lock_guard lock(stop_line_->mutex);
    stop_line_->window = hwnd_;
  }
  // The notification area may not exist yet (the agent starts at logon); the icon is added
  // when it announces itself.
  add();
  return {};
}

NOTIFYICONDATAW NotifyIcon::notify_data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = id_;
  data.uFlags = flags;
  data.uCallbackMessage = NOTIFY_MESSAGE;
  data.hIcon = icon_;
  const std::size_t length = std::min(tooltip_.size(), std::size(data.szTip) - 1);
  tooltip_.copy(data.szTip, length);
  data.szTip[length] = L'\0';
  return data;
}

void NotifyIcon::add() {
  NOTIFYICONDATAW data = notify_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  ::Shell_NotifyIconW(NIM_ADD, &data);
}

void NotifyIcon::pump() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void NotifyIcon::wait(std::optional<std::chrono::milliseconds> timeout) {
  DWORD wait_ms = INFINITE;
  if (timeout) wait_ms = timeout->count() > 0 ? static_cast<DWORD>(timeout->count()) : 0;
  // Returns for any message, also one that arrived before and was only looked at.
  ::MsgWaitForMultipleObjectsEx(0, nullptr, wait_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

std::function<void()> NotifyIcon::waker() {
  // A message without a window to the thread's queue; it does nothing when dispatched, and
  // posting fails harmlessly once the thread has ended.
  return [thread = thread_id_] { ::PostThreadMessageW(thread, WM_NULL, 0, 0); };
}

std::function<void()> NotifyIcon::stopper() {
  // An open menu runs its own loop inside pump(), which dispatches window messages only: the
  // waker's thread message would wait there until the user dismissed the menu.
  return [line = stop_line_] {
    std::lock_guard lock(line->mutex);
    line->stopping = true;
    if (line->window != nullptr) ::PostMessageW(line->window, STOP_MESSAGE, 0, 0);
  };
}

bool NotifyIcon::stopping() const {
  std::lock_guard lock(stop_line_->mutex);
  return stop_line_->stopping;
}

Status NotifyIcon::set_icon(const TrayIconImage& image) {
  auto icon = make_icon(image);
  if (!icon) return icon.take_error();
  HICON old = icon_;
  icon_ = *icon;
  NOTIFYICONDATAW data = notify_data(NIF_ICON);
  ::Shell_NotifyIconW(NIM_MODIFY, &data);
  if (old != nullptr) ::DestroyIcon(old);
  return {};
}

void NotifyIcon::set_menu(std::shared_ptr<TrayNativeMenu> menu) {
  if (menu) menu_ = std::move(menu);
}

std::optional<TrayMenuEvent> NotifyIcon::try_recv_menu_event() {
  if (events_.empty()) return std::nullopt;
  TrayMenuEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void NotifyIcon::show_menu() {
  // A stop posted after this test reaches the menu's own loop.
  if (stopping()) return;
  HMENU popup = ::CreatePopupMenu();
  if (popup == nullptr) return;
  const std::vector<TrayMenuEntry> items = menu_->items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const UINT flags = MF_STRING | (items[i].check && items[i].checked ? MF_CHECKED : 0);
    ::AppendMenuW(popup, flags, i + 1, menu_text(items[i].text).c_str());
  }
  POINT at{};
  ::GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  ::SetForegroundWindow(hwnd_);
  const UINT command = static_cast<UINT>(::TrackPopupMenu(
      popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr));
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
  ::DestroyMenu(popup);
  // A choice made as the stop came can no longer matter.
  if (command != 0 && !stopping()) on_command(command);
}

void NotifyIcon::on_command(UINT command) {
  const std::vector<TrayMenuEntry> items = menu_->items();
  if (command == 0 || command > items.size()) return;
  const TrayMenuEntry& entry = items[command - 1];
  if (entry.check) menu_->toggle(entry.id);
  events_.push_back(TrayMenuEvent{entry.id});
}

LRESULT NotifyIcon::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  // A logoff or shutdown asks the process's windows; the tray's is the agent's when it has one.
  if (std::intptr_t answer = 0; handle_session_end_message(hwnd_, message, wparam, lparam, answer))
    return answer;
  if (message == NOTIFY_MESSAGE) {
    const UINT mouse = LOWORD(lparam);
    if (mouse == WM_LBUTTONUP || mouse == WM_RBUTTONUP || mouse == WM_CONTEXTMENU) show_menu();
    return 0;
  }
  if (message == STOP_MESSAGE) {
    // Ends this thread's menu, if one is open.
    ::EndMenu();
    return 0;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    on_command(LOWORD(wparam));
    return 0;
  }
  if (taskbar_created_ != 0 && message == taskbar_created_) {
    add();
    return 0;
  }
  return ::DefWindowProcW(hwnd_, message, wparam, lparam);
}

LRESULT CALLBACK NotifyIcon::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<NotifyIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr || self->hwnd_ != hwnd) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

class ShellTrayKit final : public TrayKit {
 public:
  Result<std::unique_ptr<TrayIcon>> build(TrayIconSettings settings) override {
    return NotifyIcon::create(std::move(settings));
  }
};

}  // namespace

std::unique_ptr<TrayKit> make_system_tray_kit() { return std::make_unique<ShellTrayKit>(); }

}  // namespace korvat::platform
