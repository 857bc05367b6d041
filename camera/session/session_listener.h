// What the camera session reports, to the one listener it is given (the
// tether service). The watch thread calls every report except
// RequestStartConnectCameraCallback and KcsNotificationCallback, which come on the thread of
// the call that found the change (the main thread's device-change hook, the
// pipe thread's enumeration), and a lost camera's device change.
#ifndef TETHER_KELVOR_CAMERA_SESSION_SESSION_LISTENER_H_
#define TETHER_KELVOR_CAMERA_SESSION_SESSION_LISTENER_H_

#include <cstdint>
#include <memory>

#include "camera/protocol/kcs_records.h"

namespace camera_session {

enum EKcsNotificationCode : int32_t {
  NotifyMassStorageCameraFound = 0,
  NotifyFirmwareNotSupported = 1,
};

struct SessionState;

// The answer to a saved image: once sent, the watch thread acknowledges the
// object to the camera, which then lets go of it. Copyable; sending it
// after its session has ended does nothing.
class ImageAcknowledgment {
 public:
  ImageAcknowledgment() = default;
  explicit ImageAcknowledgment(std::weak_ptr<SessionState> session)
      : pSession_(std::move(session)) {}
  // Any thread; more than once collapses into one request.
  void Send() const;

 private:
  std::weak_ptr<SessionState> pSession_;
};

class SessionListener {
 public:
  virtual ~SessionListener() = default;

  // After each regular status poll, and after the poll that lost the camera.
  virtual void WatchCameraStatusCallback(const camera_protocol::KCS_CAMERA_STATUS& status) = 0;
  // Created objects are downloaded only for a listener that receives them.
  virtual bool ReceivesCapturedImages() const = 0;
  // A new object under this handle, before its file is named.
  virtual void CapturedImageCallback(uint32_t PtpObjectHandleID) = 0;
  // The file's name and size are known.
  virtual void CreatedImageDataCallback(const char* pPath, bool IsSaveRawAndJpegMode,
                                        uint32_t NBytes) = 0;
  // The file is on disk (or could not be written: FileAccessError). The
  // camera keeps the object until acknowledgment is sent.
  virtual void SavedImageFileCallback(const char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes,
                                      bool FileAccessError,
                                      const ImageAcknowledgment& acknowledgment) = 0;
  virtual void ConnectedCameraRemovedCallback() = 0;
  // While no session is open, a device change found one supported camera.
  virtual void RequestStartConnectCameraCallback() = 0;
  virtual void KcsNotificationCallback(EKcsNotificationCode eCode) = 0;
};

}  // namespace camera_session

#endif  // TETHER_KELVOR_CAMERA_SESSION_SESSION_LISTENER_H_
