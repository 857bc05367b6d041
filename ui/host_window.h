// The host window: the main thread's loop for the life of the process. It
// hands every change of the set of attached devices to the camera session.
#ifndef TETHER_KELVOR_UI_HOST_WINDOW_H_
#define TETHER_KELVOR_UI_HOST_WINDOW_H_

#include <functional>

namespace camera_session {
class KelvorCameraSession;
}

// Runs the host window's loop for the life of the process, handing each
// device change to the camera session. True when it ended on a termination
// request.
bool RunHostWindow(camera_session::KelvorCameraSession& session);

// The same window with other hooks in place of the camera session's, for
// tests of the window itself. onDeviceListCheck (may be null) comes with the
// loop's periodic device-list check. Main thread; not while a loop runs.
using DeviceNodesChangedHook = std::function<void()>;
bool RunHostWindowWith(DeviceNodesChangedHook onDeviceNodesChanged,
                       DeviceNodesChangedHook onDeviceListCheck = nullptr);

#endif  // TETHER_KELVOR_UI_HOST_WINDOW_H_
