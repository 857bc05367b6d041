// The main loop on Windows: the message loop of a plain top-level window
// built to the caller's settings, which keeps the loop alive and receives the
// system's broadcasts. WM_DEVICECHANGE with DBT_DEVNODES_CHANGED and the
// window's check timer become the listener's two events.
#include <windows.h>
#include <dbt.h>
#include <objbase.h>

#include <atomic>

#include "platform/main_loop.h"

namespace platform {
namespace {

// Posted to the window by QuitMainLoop.
constexpr UINT kQuitRequest = WM_APP + 1;
// The WM_TIMER of the device-list check.
constexpr UINT_PTR kDeviceListCheckTimer = 0x4B43;

// A caption and the default sizable frame; WS_SYSMENU brings the icon and
// the caption buttons, WS_DISABLED refuses input.
DWORD StyleOf(const HostWindowSettings& settings) {
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_THICKFRAME;
  if (settings.controlBox) style |= WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  if (!settings.enabled) style |= WS_DISABLED;
  return style;
}

// Atomics: the console handler and QuitMainLoop run on other threads.
struct LoopState {
  std::atomic<DeviceChangeListener*> g_listener{nullptr};
  std::atomic<HWND> g_window{nullptr};
  std::atomic<bool> g_quitRequested{false};
  std::atomic<bool> g_terminationRequested{false};
};

// Never destroyed: the console handler may run while the process exits.
LoopState& Loop() {
  static LoopState* state = new LoopState();
  return *state;
}

LRESULT CALLBACK MainFormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DeviceChangeListener* listener = Loop().g_listener.load();
  // The broadcast names no device; wParam counts as its 32-bit value.
  if (message == WM_DEVICECHANGE && static_cast<uint32_t>(wParam) == DBT_DEVNODES_CHANGED) {
    if (listener != nullptr) listener->DevicesChanged();
    // The check follows every device-change broadcast too.
    PostMessageA(window, WM_TIMER, kDeviceListCheckTimer, 0);
  }
  if (message == WM_TIMER && wParam == kDeviceListCheckTimer && listener != nullptr) {
    listener->CheckForMissedDeviceChange();
  }
  if (message == kQuitRequest) PostQuitMessage(0);
  if (message == WM_DESTROY) PostQuitMessage(0);
  LRESULT result = DefWindowProcA(window, message, wParam, lParam);
  if (message == WM_GETMINMAXINFO) {
    // The system's minimum tracking size would make the window larger than
    // a small client area (116 x 0 for the host window).
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    info->ptMinTrackSize.x = 0;
    info->ptMinTrackSize.y = 0;
  }
  return result;
}

BOOL WINAPI OnConsoleControl(DWORD) {
  Loop().g_terminationRequested = true;
  QuitMainLoop();
  return TRUE;
}

HWND CreateHostWindow(const HostWindowSettings& settings) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = MainFormProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = settings.className;
  if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return nullptr;
  }

  const DWORD style = StyleOf(settings);
  RECT frame = {0, 0, settings.clientWidth, settings.clientHeight};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  // Created with a system menu so that the menu exists and its Close command
  // can be removed; the style drops WS_SYSMENU right after when asked.
  HWND window = CreateWindowExA(0, settings.className, settings.title, style | WS_SYSMENU,
                                CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return nullptr;
  if (!settings.closeCommand) RemoveMenu(GetSystemMenu(window, FALSE), SC_CLOSE, MF_BYCOMMAND);
  SetWindowLongPtrA(window, GWL_STYLE, style);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  ShowWindow(window, SW_HIDE);
  return window;
}

}  // namespace

void PrepareProcess() {}

bool RunMainLoop(const HostWindowSettings& settings, DeviceChangeListener* listener) {
  // The window's thread is a single-threaded apartment; it also enumerates
  // portable devices from the device-change hook.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Loop().g_listener = listener;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  HWND window = CreateHostWindow(settings);
  if (window == nullptr) return false;
  Loop().g_window = window;
  SetTimer(window, kDeviceListCheckTimer, kDeviceListCheckMs, nullptr);
  PostMessageA(window, WM_TIMER, kDeviceListCheckTimer, 0);  // the first check at once
  if (!Loop().g_quitRequested) {
    ShowWindow(window, SW_SHOW);
    MSG message;
    while (!Loop().g_quitRequested && GetMessageA(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  Loop().g_window = nullptr;
  Loop().g_listener = nullptr;
  KillTimer(window, kDeviceListCheckTimer);
  DestroyWindow(window);
  // Destroying the window posts a WM_QUIT that must not end a later loop.
  MSG leftover;
  while (PeekMessageA(&leftover, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  Loop().g_quitRequested = false;
  return Loop().g_terminationRequested.exchange(false);
}

void QuitMainLoop() {
  Loop().g_quitRequested = true;
  HWND window = Loop().g_window.load();
  if (window != nullptr) PostMessageA(window, kQuitRequest, 0, 0);
}

}  // namespace platform
