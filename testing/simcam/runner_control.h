// The runner's control channel: a Unix socket taking one command per line
// and answering each with one line, "ok ..." or "error ...".
//
//   list                       the devices, "; "-separated
//   unplug N | replug N        N: device index in command-line order
//   set N OFFSET VALUE         a condition word (decimal or 0x hex)
//   unset N OFFSET             the camera's own created-object/handle word again
//   name N HEXBYTES            the next object's file name; no bytes: the camera's own
//   shutter N                  the shutter button on the camera
//   restart N                  the PTP side restarts: session closed, vendor mode off, shots kept
//   fail N OPCODE KIND         KIND: fail | stall | ptperror | busy | short | lying |
//                              endless | hang | deephang | silent | gone | ignored |
//                              none (the next such operation)
//   failobject N OPCODE KIND   every such operation on the next object made
//   sizelie N OFFSET|zero|none [once]
//                              ObjectInfo's size: the real one plus OFFSET, or 0
//   powercycle N               off and on with the cable in: session closed, handles
//                              numbered from the first again
//   firmware N TEXT | imagebytes N BYTES
//   timing N DELAY_MS INTERVAL_MS  a shot's object shows DELAY_MS after the shot, a
//                              continuous release shoots every INTERVAL_MS; -1 -1:
//                              back to counting polls
//   log N                      the operations received, "; "-separated
//   vendormode N               "ok 1" in vendor mode, else "ok 0"
//   status N                   plug, session, vendor mode and pending objects
#ifndef TETHER_KELVOR_TESTING_SIMCAM_RUNNER_CONTROL_H_
#define TETHER_KELVOR_TESTING_SIMCAM_RUNNER_CONTROL_H_

#include <memory>
#include <string>

#include "testing/simcam/runner_usb.h"

namespace simcam::runner {

// One command line in, one reply line out (no newline).
std::string RunControlCommand(UsbTestbed* testbed, const std::string& line);

class ControlServer {
 public:
  // Listens on path (replacing a stale socket file); null on failure.
  static std::unique_ptr<ControlServer> Start(UsbTestbed* testbed, const std::string& path,
                                              std::string* error);
  ~ControlServer();  // stops serving and removes the socket file

  struct Impl;

 private:
  ControlServer() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simcam::runner

#endif  // TETHER_KELVOR_TESTING_SIMCAM_RUNNER_CONTROL_H_
