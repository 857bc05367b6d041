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

namespace camera_session {

namespace {

using Clock = std::chrono::steady_clock;

// The first retry waits for the next poll; later ones double up to the cap,
// so a camera that keeps failing is not hammered.
constexpr std::chrono::milliseconds kFirstBackoff{400};
constexpr std::chrono::milliseconds kMaxBackoff{5000};

// One diagnostic line per failure, and the pause before the next attempt.
void Failed(PendingObjectState& p, const char* what, platform::HResult result, uint32_t response) {
  ++p.m_Pending.failures;
  std::chrono::milliseconds wait{0};
  if (p.m_Pending.failures > 1) {
    wait = kFirstBackoff * (1 << std::min(p.m_Pending.failures - 2, 4));
    wait = std::min(wait, kMaxBackoff);
  }
  p.m_Pending.due = Clock::now() + wait;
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
               static_cast<unsigned>(p.m_Pending.handle), reason,
               static_cast<long long>(wait.count()));
}

void Succeeded(PendingObjectState& p) {
  p.m_Pending.failures = 0;
  p.m_Pending.due = Clock::time_point{};
}

void StartObject(SessionState& s, uint32_t handle) {
  PendingObjectState& p = s.pending;
  p.m_Pending = PendingObject{};
  p.m_Pending.handle = handle;
  p.m_Pending.stage = EObjectStage::kNeedInfo;
  if (KcsCapturedImageCallbackFunc captured = s.m_pCapturedImageCallbackFunc.load()) {
    captured(handle);
  }
}

void ReadInfo(SessionState& s) {
  PendingObjectState& p = s.pending;
  platform::HResult result = 0;
  uint32_t response = 0;
  if (!ReadCreatedObjectInfo(s, &result, &response)) {
    Failed(p, "GetObjectInfo", result, response);
    return;
  }
  Succeeded(p);
  p.m_Pending.stage = EObjectStage::kNeedData;
  if (!p.m_Pending.announced) {
    p.m_Pending.announced = true;
    AnnounceCreatedObject(s);
  }
}

void Download(SessionState& s) {
  PendingObjectState& p = s.pending;
  platform::HResult result = 0;
  uint32_t response = 0;
  switch (DownloadCreatedObject(s, &result, &response)) {
    case EDownloadResult::kDownloadFailed:
      // Abandoned because the service ends: no failure of the camera's.
      if (!s.m_AbandonTransfer.load()) Failed(p, "GetObject", result, response);
      return;
    case EDownloadResult::kWriteFailed:
      Failed(p, "writing the file", 0, ResponseOK);
      // The tether service hears of the failed write once, as on the first
      // attempt; it neither announces nor acknowledges such a file.
      if (!p.m_Pending.writeFailureReported) {
        p.m_Pending.writeFailureReported = true;
        ReportSavedObject(s);
      }
      return;
    case EDownloadResult::kSaved:
      Succeeded(p);
      p.m_Pending.stage = EObjectStage::kNeedAck;
      ReportSavedObject(s);  // the tether service requests the acknowledgment
      return;
  }
}

void SendAcknowledgment(SessionState& s) EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock) {
  PendingObjectState& p = s.pending;
  const platform::HResult result = camera_protocol::SendReceivedKelvorCreatedObject(s);
  const uint32_t response = ExchangeResponse(s, result);
  if (result == 0 && response == ResponseOK) {
    p.m_DoneHandleID = p.m_Pending.handle;
    p.m_Pending = PendingObject{};
    return;
  }
  p.m_Pending.ackRefused = true;
  Failed(p, "ReceivedCreatedObject", result, response);
}

}  // namespace

void ServeCreatedObject(SessionState& s) {
  PendingObjectState& p = s.pending;
  if (s.m_pCapturedImageCallbackFunc.load() == nullptr || !s.m_CameraStatus.IsObjectCreated) return;
  const uint32_t handle = s.m_CameraStatus.PtpObjectHandleID;
  if (handle == p.m_DoneHandleID) return;
  if (p.m_Pending.stage == EObjectStage::kNone || p.m_Pending.handle != handle)
    StartObject(s, handle);
  if (p.m_RetrySoon.exchange(false)) p.m_Pending.due = Clock::time_point{};
  if (Clock::now() < p.m_Pending.due) return;
  switch (p.m_Pending.stage) {
    case EObjectStage::kNeedInfo:
      ReadInfo(s);
      if (p.m_Pending.stage == EObjectStage::kNeedData) Download(s);
      break;
    case EObjectStage::kNeedData:
      Download(s);
      break;
    case EObjectStage::kNeedAck:
      // The first acknowledgment waits for the tether service's request.
      if (p.m_Pending.ackRefused) {
        base::MutexLock lock(&s.m_CameraExchangeLock);
        SendAcknowledgment(s);
      }
      break;
    case EObjectStage::kNone:
      break;
  }
}

void AcknowledgeCreatedObject(SessionState& s) {
  PendingObjectState& p = s.pending;
  // The status names the object the camera would take as acknowledged.
  if (p.m_Pending.stage != EObjectStage::kNeedAck || !s.m_CameraStatus.IsObjectCreated ||
      s.m_CameraStatus.PtpObjectHandleID != p.m_Pending.handle) {
    return;
  }
  SendAcknowledgment(s);
}

void RetryCreatedObjectSoon(SessionState& s) { s.pending.m_RetrySoon = true; }

}  // namespace camera_session
