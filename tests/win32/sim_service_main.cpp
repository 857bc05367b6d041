// tether_kelvor_sim.exe: the real service with a simulated KELVOR QX90
// behind the portable-device interface, for the whole-service tests under
// Wine (which has no WPD). The service's own main is compiled in under the
// name TetherKelvorMain, and run with the simulated devices. Options:
//   --mass-storage         the camera is attached in USB mass-storage mode
//   --fail-get-object      the first GetObject fails at the transport
//   --file-name=NAME       the first object gets this file name
#include <cstring>
#include <memory>
#include <string>

#include "channel/channel.h"
#include "testing/simcam/sim_camera.h"

int main(int argc, char** argv) {
  // The service ends the process itself; the set must outlive every use.
  static simcam::SimDeviceSet devices;
  std::shared_ptr<simcam::SimCamera> camera;
  bool massStorage = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mass-storage") == 0) massStorage = true;
  }
  if (massStorage) {
    devices.AddOtherDevice("DSC_QX90 USB Device");
  } else {
    camera = std::make_shared<simcam::SimCamera>();
    devices.AddCamera(camera);
  }
  constexpr char kFileName[] = "--file-name=";
  for (int i = 1; i < argc && camera; ++i) {
    if (std::strcmp(argv[i], "--fail-get-object") == 0) {
      camera->FailNext(simcam::kOpGetObject, simcam::Fault::kFail);
    } else if (std::strncmp(argv[i], kFileName, sizeof kFileName - 1) == 0) {
      camera->SetNextFileName(argv[i] + sizeof kFileName - 1);
    }
  }
  // The simulator's own options are not the service's.
  return RunTetherKelvor(1, argv, devices.Factory());
}
