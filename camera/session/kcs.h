// The camera session: the one object that owns the supported camera. main()
// builds it with the device manager factory, the clock and the listener it
// reports to; the Kcs methods are its face.
//
// Threads: the pipe thread calls the list, start and end methods; the main
// thread calls the device-change hook; the camera watch thread raises every
// report except the request-start-connect and notification reports.
#ifndef TETHER_KELVOR_CAMERA_SESSION_KCS_H_
#define TETHER_KELVOR_CAMERA_SESSION_KCS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "camera/protocol/kcs_records.h"
#include "camera/session/session_listener.h"
#include "platform/clock.h"
#include "platform/portable_devices.h"

namespace camera_session {

struct SessionState;

// The session's poll period and give-up bounds: the service's are these;
// tests may shorten them.
struct SessionSettings {
  // The regular status poll's period.
  std::chrono::milliseconds pollPeriod{200};
  // Camera-side failures on one object are given up after both bounds.
  std::chrono::milliseconds giveUpAfter{60000};
  int giveUpAttempts = 10;
};

class KelvorCameraSession {
 public:
  // The clock and the listener must outlive the session.
  KelvorCameraSession(platform::PortableDeviceManagerFactory factory, platform::Clock& clock,
                      SessionListener& listener, SessionSettings settings = {});
  // Ends an open session without its pauses and stops the watch thread.
  ~KelvorCameraSession();
  KelvorCameraSession(const KelvorCameraSession&) = delete;
  KelvorCameraSession& operator=(const KelvorCameraSession&) = delete;

  // Enumerates afresh; returns the number of supported cameras found and may
  // raise NotifyMassStorageCameraFound on the calling thread.
  uint32_t KcsGetKelvorTetheringDeviceList();
  // A copy of the current camera record's DeviceName, taken under the
  // discovery lock: an enumeration on another thread may rewrite the record.
  // Empty before any camera was found.
  std::string KcsGetCurrentDeviceName();
  // Opens the current camera, switches it into vendor mode and starts polling.
  bool KcsStartTethering();
  // Stops polling and switches the camera out of vendor mode (about two
  // seconds) when a session is open. Always true.
  bool KcsEndTethering();
  // Asks the watch thread to release, or to end a continuous or bulb release.
  bool KcsDoCapture();
  // Asks the watch thread to acknowledge the current created object; it does
  // so only once that object's file is on disk. What ImageAcknowledgment
  // sends.
  bool KcsClearCurrentCapturedImageFile();
  // The device-change hook: called on the main thread for every change of
  // the set of attached devices, and on the watch thread when a camera that
  // stopped answering answers again after a reset.
  void KcsOnChangedUsbDevicesConnect();
  // The safety net under the device-change hook, on the main thread: while no
  // session is open, a fresh list of the attached devices that differs from
  // the last enumeration's is handled as a device change.
  void KcsCheckForMissedDeviceChange();

  // Ends an open session and stops the watch thread in order; called once at
  // process exit.
  void KcsShutdown();

  // The way out, before the last messages go to the plug-in: no new image is
  // started, and the one being downloaded is finished within bound (its
  // saved-image report has run) or abandoned: it writes nothing more, its
  // temporary file is removed, and it is neither reported nor acknowledged.
  // True when none is left running. Any thread.
  bool KcsFinishImageTransfer(std::chrono::milliseconds bound);
  // KcsEndTethering for a plug-in that is gone: shorter pauses, and given up
  // (false, said on stderr) when the camera is not out of vendor mode within
  // bound. Any thread.
  bool KcsEndTetheringWithin(std::chrono::milliseconds bound);

  // The state inside, for the session's own tests.
  SessionState& StateForTesting() { return *m_pState; }

 private:
  // Shared with the acknowledgments handed out and with an ending that
  // outlives its bound.
  std::shared_ptr<SessionState> m_pState;
};

}  // namespace camera_session

#endif  // TETHER_KELVOR_CAMERA_SESSION_KCS_H_
