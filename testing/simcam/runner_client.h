// The client side of simcam-runner's control channel, for programs that run
// under the runner (tests, benchmarks): one command line, one reply line.
#ifndef TETHER_KELVOR_TESTING_SIMCAM_RUNNER_CLIENT_H_
#define TETHER_KELVOR_TESTING_SIMCAM_RUNNER_CLIENT_H_

#include <string>

namespace simcam::runner {

// True when this process runs under simcam-runner (SIMCAM_CONTROL is set).
bool UnderRunner();

// Sends one command to the runner named by SIMCAM_CONTROL and returns its
// reply line without the newline ("error ..." when the runner cannot be
// reached).
std::string Control(const std::string& command);

}  // namespace simcam::runner

#endif  // TETHER_KELVOR_TESTING_SIMCAM_RUNNER_CLIENT_H_
