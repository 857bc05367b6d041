// The main loop on Windows: the message loop of the host window "MainForm",
// a plain top-level window that keeps the loop alive and receives the
// system's device-change broadcast. It has no content, takes no input and
// cannot be closed by the user: no system-menu icon and no caption buttons,
// disabled, and no Close command in its system menu.
#include <windows.h>
#include <dbt.h>
#include <objbase.h>

#include <atomic>

#include "platform/main_loop.h"

namespace platform {
namespace {

constexpr char kClassName[] = "MainForm";
constexpr char kTitle[] = "Tether Kelvor";
constexpr int kClientWidth = 116;
constexpr int kClientHeight = 0;
// Posted to the window by QuitMainLoop.
constexpr UINT kQuitRequest = WM_APP + 1;

// The window's style once construction is done: a caption and the default
// sizable frame, without WS_SYSMENU (no icon, no minimize, maximize or close
// buttons), disabled.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_THICKFRAME | WS_DISABLED;

std::atomic<DevicesChangedCallback> g_onDevicesChanged{nullptr};
std::atomic<HWND> g_window{nullptr};
std::atomic<bool> g_quitRequested{false};
std::atomic<bool> g_terminationRequested{false};

LRESULT CALLBACK MainFormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE && static_cast<uint32_t>(wParam) == DBT_DEVNODES_CHANGED) {
    DevicesChangedCallback callback = g_onDevicesChanged.load();
    if (callback != nullptr) callback();
  }
  if (message == kQuitRequest) PostQuitMessage(0);
  if (message == WM_DESTROY) PostQuitMessage(0);
  LRESULT result = DefWindowProcA(window, message, wParam, lParam);
  if (message == WM_GETMINMAXINFO) {
    // The system's minimum tracking size would make the window larger than
    // its 116 x 0 client area.
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    info->ptMinTrackSize.x = 0;
    info->ptMinTrackSize.y = 0;
  }
  return result;
}

BOOL WINAPI OnConsoleControl(DWORD) {
  g_terminationRequested = true;
  QuitMainLoop();
  return TRUE;
}

HWND CreateMainForm() {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = MainFormProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kClassName;
  if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return nullptr;
  }

  RECT frame = {0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
  // Created with a system menu so that the menu exists and its Close command
  // can be removed; the style drops WS_SYSMENU right after.
  HWND window = CreateWindowExA(0, kClassName, kTitle, kStyle | WS_SYSMENU, CW_USEDEFAULT,
                                CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return nullptr;
  RemoveMenu(GetSystemMenu(window, FALSE), SC_CLOSE, MF_BYCOMMAND);
  SetWindowLongPtrA(window, GWL_STYLE, kStyle);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  ShowWindow(window, SW_HIDE);
  return window;
}

}  // namespace

void PrepareProcess() {}

bool RunMainLoop(DevicesChangedCallback onDevicesChanged) {
  // The window's thread is a single-threaded apartment; it also enumerates
  // portable devices from the device-change hook.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  g_onDevicesChanged = onDevicesChanged;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  HWND window = CreateMainForm();
  if (window == nullptr) return false;
  g_window = window;
  if (!g_quitRequested) {
    ShowWindow(window, SW_SHOW);
    MSG message;
    while (!g_quitRequested && GetMessageA(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  g_window = nullptr;
  g_onDevicesChanged = nullptr;
  DestroyWindow(window);
  // Destroying the window posts a WM_QUIT that must not end a later loop.
  MSG leftover;
  while (PeekMessageA(&leftover, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_quitRequested = false;
  return g_terminationRequested.exchange(false);
}

void QuitMainLoop() {
  g_quitRequested = true;
  HWND window = g_window.load();
  if (window != nullptr) PostMessageA(window, kQuitRequest, 0, 0);
}

}  // namespace platform
