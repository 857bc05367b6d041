// Placeholder until the simulated camera lands.
#include "testing/simcam/sim_camera.h"
