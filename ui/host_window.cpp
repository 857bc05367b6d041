// The host window "MainForm": no content, no input, and no way for the user
// to close it, so the loop (and the process) lives until the pipe thread
// ends it. Its one duty beyond that is the device-change hook.
#include "ui/host_window.h"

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

}  // namespace

bool HostWindow::Run() { return platform::RunMainLoop(kMainForm, this); }

// The broadcast names no device, so any change asks the session to look again.
void HostWindow::DevicesChanged() {
  if (onDevicesChanged_) onDevicesChanged_();
}

void HostWindow::CheckForMissedDeviceChange() {
  if (onDeviceListCheck_) onDeviceListCheck_();
}
