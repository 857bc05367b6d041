// The created object the camera reports, followed until it is done: its
// information read and announced once, its file written, and its
// acknowledgment accepted by the camera. The camera keeps reporting an
// object until it is acknowledged, so a failed step is simply tried again on
// a later poll, also in a later session. Watch thread only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "camera/protocol/camera_operations.h"
#include "camera/session/session_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first retry waits for the next poll; later ones double up to the cap,
// so a camera that keeps failing is not hammered.
constexpr std::chrono::milliseconds kFirstBackoff{400};
constexpr std::chrono::milliseconds kMaxBackoff{5000};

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
  bool ackRefused = false;  // the acknowledgment is ours to send again
  int failures = 0;
  Clock::time_point due{};
};

PendingObject m_Pending;
// The last object whose file is on disk and whose acknowledgment the camera
// accepted: it is never fetched again.
uint32_t m_DoneHandleID = 0;
std::atomic<bool> m_RetrySoon{false};

// One diagnostic line per failure, and the pause before the next attempt.
void Failed(const char* what, platform::HResult result, uint32_t response) {
  ++m_Pending.failures;
  std::chrono::milliseconds wait{0};
  if (m_Pending.failures > 1) {
    wait = kFirstBackoff * (1 << std::min(m_Pending.failures - 2, 4));
    wait = std::min(wait, kMaxBackoff);
  }
  m_Pending.due = Clock::now() + wait;
  char reason[64];
  if (result != 0) {
    std::snprintf(reason, sizeof reason, "failed (0x%08X)", static_cast<unsigned>(result));
  } else if (response != ResponseOK) {
    std::snprintf(reason, sizeof reason, "was refused (response 0x%04X)",
                  static_cast<unsigned>(response));
  } else {
    std::snprintf(reason, sizeof reason, "failed");
  }
  std::fprintf(stderr, "tether_kelvor: %s of object 0x%08X %s; trying again in %lld ms\n", what,
               static_cast<unsigned>(m_Pending.handle), reason,
               static_cast<long long>(wait.count()));
}

void Succeeded() {
  m_Pending.failures = 0;
  m_Pending.due = Clock::time_point{};
}

void StartObject(uint32_t handle) {
  m_Pending = PendingObject{};
  m_Pending.handle = handle;
  m_Pending.stage = EObjectStage::kNeedInfo;
  if (KcsCapturedImageCallbackFunc captured = m_pCapturedImageCallbackFunc.load()) {
    captured(handle);
  }
}

void ReadInfo() {
  platform::HResult result = 0;
  uint32_t response = 0;
  if (!ReadCreatedObjectInfo(&result, &response)) {
    Failed("GetObjectInfo", result, response);
    return;
  }
  Succeeded();
  m_Pending.stage = EObjectStage::kNeedData;
  if (!m_Pending.announced) {
    m_Pending.announced = true;
    AnnounceCreatedObject();
  }
}

void Download() {
  platform::HResult result = 0;
  uint32_t response = 0;
  switch (DownloadCreatedObject(&result, &response)) {
    case EDownloadResult::kDownloadFailed:
      Failed("GetObject", result, response);
      return;
    case EDownloadResult::kWriteFailed:
      Failed("writing the file", 0, ResponseOK);
      // The tether service hears of the failed write once, as on the first
      // attempt; it neither announces nor acknowledges such a file.
      if (!m_Pending.writeFailureReported) {
        m_Pending.writeFailureReported = true;
        ReportSavedObject();
      }
      return;
    case EDownloadResult::kSaved:
      Succeeded();
      m_Pending.stage = EObjectStage::kNeedAck;
      ReportSavedObject();  // the tether service requests the acknowledgment
      return;
  }
}

// REQUIRES: m_CameraExchangeLock held.
void SendAcknowledgment() {
  const platform::HResult result = SendReceivedKelvorCreatedObject();
  const uint32_t response = result == 0 ? MtcQueryResponseCode() : 0;
  if (result == 0 && response == ResponseOK) {
    m_DoneHandleID = m_Pending.handle;
    m_Pending = PendingObject{};
    return;
  }
  m_Pending.ackRefused = true;
  Failed("ReceivedCreatedObject", result, response);
}

}  // namespace

void ServeCreatedObject() {
  if (m_pCapturedImageCallbackFunc.load() == nullptr || !m_CameraStatus.IsObjectCreated) return;
  const uint32_t handle = m_CameraStatus.PtpObjectHandleID;
  if (handle == m_DoneHandleID) return;
  if (m_Pending.stage == EObjectStage::kNone || m_Pending.handle != handle) StartObject(handle);
  if (m_RetrySoon.exchange(false)) m_Pending.due = Clock::time_point{};
  if (Clock::now() < m_Pending.due) return;
  switch (m_Pending.stage) {
    case EObjectStage::kNeedInfo:
      ReadInfo();
      if (m_Pending.stage == EObjectStage::kNeedData) Download();
      break;
    case EObjectStage::kNeedData:
      Download();
      break;
    case EObjectStage::kNeedAck:
      // The first acknowledgment waits for the tether service's request.
      if (m_Pending.ackRefused) {
        std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
        SendAcknowledgment();
      }
      break;
    case EObjectStage::kNone:
      break;
  }
}

void AcknowledgeCreatedObject() {
  // The status names the object the camera would take as acknowledged.
  if (m_Pending.stage != EObjectStage::kNeedAck || !m_CameraStatus.IsObjectCreated ||
      m_CameraStatus.PtpObjectHandleID != m_Pending.handle) {
    return;
  }
  SendAcknowledgment();
}

void RetryCreatedObjectSoon() { m_RetrySoon = true; }

void ResetPendingObjectState() {
  m_Pending = PendingObject{};
  m_DoneHandleID = 0;
  m_RetrySoon = false;
}
