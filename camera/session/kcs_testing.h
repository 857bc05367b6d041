// Test-only entry of the camera session: a clean start for every test. Tests
// look at the rest of the state through Session() (session_internal.h).
#ifndef TETHER_KELVOR_CAMERA_SESSION_KCS_TESTING_H_
#define TETHER_KELVOR_CAMERA_SESSION_KCS_TESTING_H_

#include "camera/session/kcs.h"

// Ends an open session without its waits, stops the watch thread, and
// constructs the module's state afresh: every variable and callback slot at
// its process-start value.
void KcsResetForTesting();

#endif  // TETHER_KELVOR_CAMERA_SESSION_KCS_TESTING_H_
