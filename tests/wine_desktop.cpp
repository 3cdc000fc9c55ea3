// Holds Wine's desktop through a run of the Windows suite (scripts/test-windows.sh). Wine runs
// the desktop (explorer.exe) while programs use it and starts it for the first program that
// opens a window; explorer.exe keeps that program's output pipe open, so the test that started it
// would count as running until the desktop closed, at the end of the run. With a hidden window of
// its own from before the first test to after the last, this program starts it instead, with its
// output elsewhere. It writes the file its argument names once the desktop is there, and runs
// until Wine's processes are ended.
#include <windows.h>

#include <fstream>

int main(int argc, char** argv) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ::DefWindowProcW;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"KorvatWineDesktop";
  if (::RegisterClassW(&window_class) == 0) return 1;
  HWND window = ::CreateWindowExW(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, window_class.hInstance, nullptr);
  if (window == nullptr || ::GetDesktopWindow() == nullptr) return 1;
  if (argc > 1) std::ofstream(argv[1]) << "ready\n";
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  return 0;
}
