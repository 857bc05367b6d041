#include "ui/host_window.h"

#include "camera/session/kcs.h"
#include "platform/main_loop.h"

bool RunHostWindow() { return platform::RunMainLoop(&KcsOnChangedUsbDevicesConnect); }
