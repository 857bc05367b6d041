// The camera session's state, one record per KelvorCameraSession, and the
// functions its files share, each handed the record. Nothing outside
// camera/session includes this header, except the session's tests.
#ifndef TETHER_KELVOR_CAMERA_SESSION_SESSION_INTERNAL_H_
#define TETHER_KELVOR_CAMERA_SESSION_SESSION_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "camera/protocol/camera_operations.h"
#include "camera/session/image_file_writer.h"
#include "camera/session/kcs.h"
#include "camera/session/request_events.h"
#include "camera/session/session_listener.h"
#include "platform/clock.h"
#include "platform/image_folder.h"
#include "platform/portable_devices.h"

namespace camera_session {

constexpr uint32_t kDeviceInfoRecords = 32;

// discovery.cpp: every field guarded by m_DiscoveryLock, so enumerations
// from the pipe thread and from the main thread each run whole, and the
// firmware test writes the current record under it too.
struct DiscoveryState {
  base::Mutex m_DiscoveryLock;
  KCS_DEVICE_INFO m_DeviceInfo[kDeviceInfoRecords] GUARDED_BY(m_DiscoveryLock) = {};
  std::vector<std::wstring> m_pDeviceIDs GUARDED_BY(m_DiscoveryLock);
  uint32_t m_CurrentDeviceIDIndex GUARDED_BY(m_DiscoveryLock) = 0;
  uint32_t m_CurrentDeviceInfoIndex GUARDED_BY(m_DiscoveryLock) = 0;
  bool m_blWarningMassStrageCameraFounded GUARDED_BY(m_DiscoveryLock) = false;
  // The manager that produced m_pDeviceIDs; it also opens them.
  std::unique_ptr<platform::PortableDeviceManager> m_pDeviceManager GUARDED_BY(m_DiscoveryLock);
  // Some enumeration has found a supported camera, so the indices name one.
  bool m_blCurrentDeviceKnown GUARDED_BY(m_DiscoveryLock) = false;
  // The device list that the last enumeration or check saw, which the
  // missed-change check compares with; unset before the first of them.
  std::vector<std::wstring> m_LastSeenDeviceIDs GUARDED_BY(m_DiscoveryLock);
  bool m_blDeviceListSeen GUARDED_BY(m_DiscoveryLock) = false;
};

// An object as its ObjectInfo describes it: a camera that restarts its
// handle numbering shows another object under a handle already seen.
struct ObjectIdentity {
  std::string name;  // the camera's own file name
  uint32_t size = 0;
  std::string captureDate;
  bool operator==(const ObjectIdentity&) const = default;
};

// image_transfer.cpp: the watch thread alone touches it.
struct ImageTransferState {
  KCS_MTP_OBJECT_INFO_DATA_SET m_ObjectInfoDataSet{};
  char m_SavedImageFilePath[512] = {};
  bool m_FileAccessError = false;
  // The information of the object being transferred arrived whole.
  bool m_ObjectInfoReceived = false;
  // Where the files go, looked at again for every object (it may be gone).
  platform::ImageFolder m_ImageFolder;
  // The announced file's name is FileName numbered with this (0: as is;
  // n: NAME-n.EXT), the first that nothing in the folder had.
  unsigned m_FileNumber = 0;
  // The writer of every download, made by the first; its thread lives as
  // long as the watch thread.
  std::unique_ptr<ImageFileWriter> m_pImageFileWriter;
  // The data phase of GetObject goes to the writer while its file is open.
  bool m_WritingObjectFile = false;
  uint64_t m_ObjectBytesReceived = 0;
  // What names the object apart from its handle, from its last ObjectInfo.
  ObjectIdentity m_ObjectIdentity;
  // Bytes in the file last written; the size reported once it is saved.
  uint64_t m_SavedImageBytes = 0;

  // Counts the data phase and passes it on to the writer, until the
  // transfer is abandoned or cut short: then the rest of the data phase is
  // cut short at the camera.
  class ObjectDataSink final : public platform::DataSink {
   public:
    ObjectDataSink(ImageTransferState* t, const std::atomic<bool>* abandon,
                   const std::atomic<bool>* cutShort)
        : t_(t), abandon_(abandon), cutShort_(cutShort) {}
    void Take(const uint8_t* data, size_t n) override;
    bool Lend(const uint8_t* data, size_t n, platform::PieceLender* lender) override;
    bool Abandoned() const override { return abandon_->load() || cutShort_->load(); }

   private:
    ImageTransferState* t_;
    const std::atomic<bool>* abandon_;
    const std::atomic<bool>* cutShort_;
  };
};

enum class EObjectStage {
  kNone,      // nothing pending
  kNeedInfo,  // its information has not arrived
  kNeedData,  // announced; its file is not on disk
  kNeedAck,   // on disk; the camera has not accepted the acknowledgment
};

struct PendingObject {
  uint32_t handle = 0;
  EObjectStage stage = EObjectStage::kNone;
  bool announced = false;  // "objectWasAdded" went out
  bool writeFailureReported = false;
  bool ackOurs = false;  // the acknowledgment is ours to send (again), unasked
  bool skipped = false;  // given up: acknowledged without a file
  bool reshown = false;  // the last done object's handle, shown in a new session
  bool verify = false;   // a new session: its information is read again first
  bool identityKnown = false;
  ObjectIdentity identity;
  int failures = 0;  // for the pause before the next attempt; from 0 again once saved
  int failedAttempts = 0;
  bool failureTold = false;
  // Camera-side failed attempts, and answers saying the object is gone.
  int cameraFailures = 0;
  int goneAnswers = 0;
  std::chrono::steady_clock::time_point firstCameraFailure{};
  std::string lastFailure;
  // A whole data phase that disagreed with ObjectInfo; the next one of the
  // same length is the image.
  bool sizeDisagreed = false;
  uint64_t disagreeingBytes = 0;
  std::chrono::steady_clock::time_point due{};
};

// The last object acknowledged to the camera.
struct DoneObject {
  uint32_t handle = 0;
  bool identityKnown = false;
  ObjectIdentity identity;
};

// Camera-side failures on one object are given up after both bounds.
struct GiveUpBound {
  std::chrono::milliseconds after{60000};
  int attempts = 10;
};

// pending_object.cpp: the watch thread alone, except the atomics.
struct PendingObjectState {
  explicit PendingObjectState(const platform::Clock& clock, GiveUpBound giveUp)
      : m_Clock(clock), m_GiveUp(giveUp) {}
  const platform::Clock& m_Clock;  // for the pauses between attempts
  PendingObject m_Pending;
  // Its handle is not fetched again in the session that acknowledged it; a
  // later session compares the object shown under it.
  DoneObject m_Done;
  bool m_DoneNeedsCheck = false;
  std::atomic<bool> m_RetrySoon{false};
  std::atomic<bool> m_NewSession{false};
  const GiveUpBound m_GiveUp;
};

// The whole session. The operations it sends reach its device, its status
// and the sinks of their data phases through the CameraSession face.
struct SessionState final : camera_protocol::CameraSession,
                            std::enable_shared_from_this<SessionState> {
  SessionState(platform::PortableDeviceManagerFactory factory, platform::Clock& clock,
               SessionListener& listener, const SessionSettings& settings);

  // What the session was given; each outlives it.
  const platform::PortableDeviceManagerFactory m_DeviceManagerFactory;
  platform::Clock& m_Clock;
  SessionListener& m_Listener;

  // A session is open.
  std::atomic<bool> m_Connected{false};
  // The four request events of the watch thread.
  RequestEvents m_RequestEvents;
  // m_CameraExchangeLock (of CameraSession) serialises every camera exchange
  // of the session: the start and the end of a session on the pipe thread,
  // and each step of the watch thread. It also guards the device, the watch
  // thread's handle and the start and stop of the poll timer, so the watch
  // thread never sees a half-replaced device and a session's start never
  // interleaves with the camera-lost path. It is taken before the discovery
  // lock.
  // The device of the session; empty before the first start.
  std::shared_ptr<platform::PortableDevice> m_pDevice GUARDED_BY(m_CameraExchangeLock);
  std::unique_ptr<platform::ClientInformation> m_pClientInformation
      GUARDED_BY(m_CameraExchangeLock);
  bool m_ShutDown GUARDED_BY(m_CameraExchangeLock) = false;  // KcsShutdown ran: no new session
  // An exchange of the open session was answered SessionNotOpen: the camera
  // restarted under us, and the watch thread ends the session as lost.
  bool m_SessionNotOpenAnswered GUARDED_BY(m_CameraExchangeLock) = false;
  // Last decoded status; written and read only on the watch thread (and on
  // the pipe thread only before the watch thread exists).
  KCS_CAMERA_STATUS m_CameraStatus{};
  // A continuous or bulb release is in progress. Written by the watch
  // thread, read by KcsDoCapture on the pipe thread.
  std::atomic<bool> m_IsContinuesReleasingNow{false};

  // The way out (KcsFinishImageTransfer): no new transfer starts, and an
  // abandoned one writes nothing more and is neither reported nor
  // acknowledged.
  std::atomic<bool> m_AbandonTransfer{false};
  // The session ends with a transfer that outlasted its wait: that one is
  // cut short and its image stays on the camera for the next session.
  // Cleared when a session starts.
  std::atomic<bool> m_CutShortTransfer{false};
  bool TransferGivenUp() const { return m_AbandonTransfer.load() || m_CutShortTransfer.load(); }
  base::Mutex m_TransferLock;
  base::CondVar m_TransferDone;  // m_Transferring went false
  bool m_EndingTransfers GUARDED_BY(m_TransferLock) = false;
  // The watch thread is in the transfer of a created object.
  bool m_Transferring GUARDED_BY(m_TransferLock) = false;

  // camera_watch.cpp.
  std::thread m_hThread GUARDED_BY(m_CameraExchangeLock);
  int m_WatchThreadsCreated GUARDED_BY(m_CameraExchangeLock) = 0;
  // The current session's poll timer; null for none.
  std::unique_ptr<platform::Clock::Timer> m_pPollTimer GUARDED_BY(m_CameraExchangeLock);
  const std::chrono::milliseconds m_PollPeriod;
  bool m_SendCommandOK = true;  // watch thread only
  // Polls between the regular ones while a capture is under way, watch
  // thread only: one at once after an acknowledgment, and quick ones after
  // a release until its object shows or the window closes.
  bool m_PollAtOnce = false;
  platform::Clock::TimePoint m_QuickPollsUntil{};
  platform::Clock::TimePoint m_LastPollAt{};

  DiscoveryState discovery;
  ImageTransferState transfer;
  PendingObjectState pending;
  ImageTransferState::ObjectDataSink m_ObjectDataSink{&transfer, &m_AbandonTransfer,
                                                      &m_CutShortTransfer};

  // camera_protocol::CameraSession, called inside an exchange, so with
  // m_CameraExchangeLock held.
  std::shared_ptr<platform::PortableDevice> Device() override
      EXCLUSIVE_LOCKS_REQUIRED(m_CameraExchangeLock) {
    return m_pDevice;
  }
  const KCS_CAMERA_STATUS& CameraStatus() override { return m_CameraStatus; }
  void SetContinuesReleasingNow(bool releasing) override { m_IsContinuesReleasingNow = releasing; }
  void ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) override;
  void ReceivedGetObjectInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) override;
  platform::DataSink* GetObjectDataSink() override { return &m_ObjectDataSink; }
  uint64_t ExpectedGetObjectDataBytes() override;
  void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) override;
};

// --- session.cpp ---
void RaiseNotification(SessionState& s, EKcsNotificationCode eCode);
// The response code of the exchange that just gave result; 0 when it got
// none. Notes a SessionNotOpen answer in m_SessionNotOpenAnswered.
uint32_t ExchangeResponse(SessionState& s, const platform::ExchangeResult& result)
    EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock);

// --- discovery.cpp ---
// The device-change hook (KelvorCameraSession::KcsOnChangedUsbDevicesConnect).
void OnChangedUsbDevicesConnect(SessionState& s);
// Opens the current camera of the last enumeration. False when no
// enumeration has found a camera or the open fails.
bool OpenCurrentDevice(SessionState& s, const platform::ClientInformation& clientInformation,
                       std::shared_ptr<platform::PortableDevice>* device);
// Model and firmware test of m_pDevice. *pFirmwareNotSupported tells the
// caller to raise NotifyFirmwareNotSupported (after releasing its locks).
bool IsTargetCamera(SessionState& s, bool* pFirmwareNotSupported)
    EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock);
platform::Status GetClientInformation(platform::ClientInformation* clientInformation);
// The text as the C library's atof reads it in the "C" locale, whatever the
// process locale: leading blanks skipped, the longest numeric prefix taken,
// 0 when there is none. The firmware test reads versions with it.
double ReadDecimalNumber(const char* text);

// --- camera_watch.cpp ---
bool CreateThreadForCameraWatch(SessionState& s) EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock);
bool StartCameraWatchTimer(SessionState& s) EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock);
void StopCameraWatchTimer(SessionState& s) EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock);
// Ends the watch thread in order and waits for it (no-op when not running).
void StopCameraWatchThread(SessionState& s) LOCKS_EXCLUDED(s.m_CameraExchangeLock);

// --- image_transfer.cpp ---
// The steps of the transfer of the object that m_CameraStatus announces; on
// the watch thread, without m_CameraExchangeLock held (each exchange takes
// it). A failed exchange gives its result, and the response code when the
// exchange got one.
//
// Reads the object's information and names its file; true when it arrived
// whole and the camera answered OK.
bool ReadCreatedObjectInfo(SessionState& s, platform::Status* result, uint32_t* response)
    LOCKS_EXCLUDED(s.m_CameraExchangeLock);
// The created-image-data callback: the file's name and size are known.
void AnnounceCreatedObject(SessionState& s);
enum class EDownloadResult {
  kSaved,           // the file is on disk, whole
  kSizeDisagrees,   // whole and answered OK, but not of the size expected; no file
  kDownloadFailed,  // the data did not arrive whole; no file was written
  kWriteFailed,     // the data arrived but the file could not be written
};
// The file is kept when the data phase has the size ObjectInfo announced or,
// when acceptBytes is set, that many bytes; *received counts what came.
EDownloadResult DownloadCreatedObject(SessionState& s, const uint64_t* acceptBytes,
                                      platform::Status* result, uint32_t* response,
                                      uint64_t* received) LOCKS_EXCLUDED(s.m_CameraExchangeLock);
// The saved-image-file callback, with the write's outcome and, for a saved
// file, the size written.
void ReportSavedObject(SessionState& s);
// Reduces a file name from the camera to one safe name in out (outSize
// bytes, NUL-terminated, at most 200 bytes). An empty or unusable name gets
// one made from the handle and the object format.
void MakeSafeImageFileName(const char* cameraName, uint16_t objectFormat, uint32_t handle,
                           char* out, size_t outSize);

// --- pending_object.cpp ---
// The created object the camera reports is done only once its file is on
// disk and the camera accepted its acknowledgment; until then every later
// poll may try again, with a growing pause. Watch thread only, except
// RetryCreatedObjectSoon.
//
// After a step of an open session: starts or goes on with the transfer of
// the object m_CameraStatus reports.
void ServeCreatedObject(SessionState& s) LOCKS_EXCLUDED(s.m_CameraExchangeLock);
// The acknowledgment request: acknowledges the object whose file is on disk;
// sends nothing when there is none.
void AcknowledgeCreatedObject(SessionState& s) EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock);
// A new session: the next poll tries again at once, and an object shown
// under a handle known from before is compared first. Any thread.
void RetryCreatedObjectSoon(SessionState& s);

}  // namespace camera_session

#endif  // TETHER_KELVOR_CAMERA_SESSION_SESSION_INTERNAL_H_
