// The host window "MainForm": no content, no input, and no way for the user
// to close it, so the loop (and the process) lives until the pipe thread
// ends it. Its one duty beyond that is the device-change hook.
#include "ui/host_window.h"

#include <utility>

#include "camera/session/kcs.h"
#include "platform/main_loop.h"

namespace {

constexpr platform::HostWindowSettings kMainForm = {
    "MainForm",       // className
    "Tether Kelvor",  // title
    116,              // clientWidth
    0,                // clientHeight
    false,            // controlBox
    false,            // enabled
    false,            // closeCommand
};

// Set before the loop starts, read by the loop's own thread only.
DeviceNodesChangedHook m_onDeviceNodesChanged = nullptr;
DeviceNodesChangedHook m_onDeviceListCheck = nullptr;

// The broadcast names no device, so any change of device nodes asks the
// session to look again; wParam counts as its 32-bit value.
void WndProc(uint32_t message, uint64_t wParam) {
  if (message == platform::kDeviceChangeMessage &&
      static_cast<uint32_t>(wParam) == platform::kDeviceNodesChanged && m_onDeviceNodesChanged) {
    m_onDeviceNodesChanged();
  }
  if (message == platform::kTimerMessage && wParam == platform::kDeviceListCheckTimer &&
      m_onDeviceListCheck) {
    m_onDeviceListCheck();
  }
}

}  // namespace

bool RunHostWindowWith(DeviceNodesChangedHook onDeviceNodesChanged,
                       DeviceNodesChangedHook onDeviceListCheck) {
  m_onDeviceNodesChanged = std::move(onDeviceNodesChanged);
  m_onDeviceListCheck = std::move(onDeviceListCheck);
  return platform::RunMainLoop(kMainForm, &WndProc);
}

bool RunHostWindow(camera_session::KelvorCameraSession& session) {
  return RunHostWindowWith([&session] { session.KcsOnChangedUsbDevicesConnect(); },
                           [&session] { session.KcsCheckForMissedDeviceChange(); });
}
