// Why no camera could be listed or connected, read from what the kernel
// shows of the USB devices (sysfs and the device nodes), for a failure
// message that tells the photographer what to do.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_USB_DIAGNOSIS_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_USB_DIAGNOSIS_H_

#include <string>

namespace tetherctl {

// A sentence saying what keeps the camera from being used: none attached in
// PTP mode, more than one, its device node not readable and writable, or an
// interface claimed by another program. Empty when nothing looks wrong.
// The roots are parameters so that tests can give a tree of their own.
std::string DiagnoseCameraAccess(const std::string& sysRoot = "/sys",
                                 const std::string& devRoot = "/dev");

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_USB_DIAGNOSIS_H_
