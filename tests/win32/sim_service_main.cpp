// tether_kelvor_sim.exe: the real service with a simulated KELVOR QX90
// behind the portable-device interface, for the whole-service tests under
// Wine (which has no WPD). The service's own main is compiled in under the
// name TetherKelvorMain. With --mass-storage the camera is attached in USB
// mass-storage mode instead.
#include <cstring>
#include <memory>

#include "testing/simcam/sim_camera.h"

int TetherKelvorMain(int argc, char** argv);

int main(int argc, char** argv) {
  // The service ends the process itself; the set must outlive every use.
  static simcam::SimDeviceSet devices;
  if (argc > 1 && std::strcmp(argv[1], "--mass-storage") == 0) {
    devices.AddOtherDevice("DSC_QX90 USB Device");
  } else {
    devices.AddCamera(std::make_shared<simcam::SimCamera>());
  }
  devices.Install();
  // The simulator's own options are not the service's.
  return TetherKelvorMain(1, argv);
}
