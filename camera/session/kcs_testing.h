// Test-only access to the camera session: a clean start for every test and a
// view of state the public interface does not show.
#ifndef TETHER_KELVOR_CAMERA_SESSION_KCS_TESTING_H_
#define TETHER_KELVOR_CAMERA_SESSION_KCS_TESTING_H_

#include <cstdint>

#include "camera/session/kcs.h"

// Ends an open session without its waits, stops the watch thread, and
// returns every variable and callback slot to its process-start value.
void KcsResetForTesting();

bool KcsIsConnectedForTesting();
// Number of camera watch threads started since the last reset.
int KcsWatchThreadsCreatedForTesting();
KCS_DEVICE_INFO KcsDeviceInfoRecordForTesting(uint32_t index);
uint32_t KcsCurrentDeviceInfoIndexForTesting();
bool KcsMassStorageCameraSeenForTesting();
// Firmware texts as the firmware test reads them.
double KcsReadFirmwareNumberForTesting(const char* text);
// The safe file name the transfer would use for a camera's name.
void KcsMakeSafeImageFileNameForTesting(const char* cameraName, uint16_t objectFormat,
                                        uint32_t handle, char* out, uint32_t outSize);
// The last transfer's path and error flag, as the two callbacks report them.
// Only while the watch thread is not running.
const char* KcsSavedImageFilePathForTesting();
bool KcsFileAccessErrorForTesting();

#endif  // TETHER_KELVOR_CAMERA_SESSION_KCS_TESTING_H_
