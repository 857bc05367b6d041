// tether_kelvor_sim.exe: the real service with one simulated KELVOR QX90
// behind the portable-device interface, for the whole-service test under
// Wine (which has no WPD). The service's own main is compiled in under the
// name TetherKelvorMain.
#include <memory>

#include "testing/simcam/sim_camera.h"

int TetherKelvorMain();

int main() {
  // The service ends the process itself; the set must outlive every use.
  static simcam::SimDeviceSet devices;
  devices.AddCamera(std::make_shared<simcam::SimCamera>());
  devices.Install();
  return TetherKelvorMain();
}
