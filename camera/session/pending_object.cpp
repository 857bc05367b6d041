// The created object the camera reports, followed until it is done: its
// information read and announced once, its file written, and its
// acknowledgment accepted by the camera. The camera keeps reporting an
// object until it is acknowledged, so a failed step is simply tried again on
// a later poll, also in a later session. The camera shows one object at a
// time: one that the camera keeps failing is given up (acknowledged without
// a file) so that later ones can come; a file that cannot be written here
// never is. Watch thread only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>

#include "camera/protocol/camera_operations.h"
#include "camera/session/session_internal.h"
#include "ptp/codes.h"

namespace camera_session {

namespace {

using TimePoint = platform::Clock::TimePoint;

// The first retry waits for the next poll; later ones double up to the cap,
// so a camera that keeps failing is not hammered.
constexpr std::chrono::milliseconds kFirstBackoff{400};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
// Answers that say the object is not on the camera any more.
constexpr uint32_t kResponseInvalidStorageID = ptp::kRespInvalidStorageId;
constexpr uint32_t kResponseInvalidObjectHandle = ptp::kRespInvalidObjectHandle;
constexpr uint32_t kResponseStoreNotAvailable = ptp::kRespStoreNotAvailable;
constexpr int kGoneAnswersToGiveUp = 2;

bool MeansGone(const platform::Status& result, uint32_t response) {
  return result.ok() &&
         (response == kResponseInvalidObjectHandle || response == kResponseInvalidStorageID ||
          response == kResponseStoreNotAvailable);
}

std::string Reason(const platform::Status& result, uint32_t response) {
  char reason[64];
  if (!result.ok()) {
    std::snprintf(reason, sizeof reason, "failed: %s", platform::ResultText(result));
  } else if (response != ResponseOK) {
    std::snprintf(reason, sizeof reason, "was refused (response 0x%04X)",
                  static_cast<unsigned>(response));
  } else {
    std::snprintf(reason, sizeof reason, "failed");
  }
  return reason;
}

// The camera's name of the object for the diagnostic lines, when known.
std::string Named(const PendingObject& o) {
  if (!o.identityKnown || o.identity.name.empty()) return "";
  return " (" + o.identity.name + ")";
}

// The pause before the next attempt; the object's first failure alone gets
// a diagnostic line, and its end (landed or skipped) another.
void Failed(PendingObjectState& p, const char* what, const std::string& reason) {
  PendingObject& o = p.m_Pending;
  ++o.failures;
  ++o.failedAttempts;
  std::chrono::milliseconds wait{0};
  if (o.failures > 1) {
    wait = kFirstBackoff * (1 << std::min(o.failures - 2, 4));
    wait = std::min(wait, kMaxBackoff);
  }
  o.due = p.m_Clock.Now() + wait;
  o.lastFailure = std::string(what) + " " + reason;
  if (o.failureTold) return;
  o.failureTold = true;
  std::fprintf(stderr, "tether_kelvor: %s of object 0x%08X%s %s; trying again\n", what,
               static_cast<unsigned>(o.handle), Named(o).c_str(), reason.c_str());
}

// Gives the object up: it is acknowledged without a file, so that the camera
// shows the next one.
void Skip(PendingObjectState& p, const std::string& why) {
  PendingObject& o = p.m_Pending;
  o.skipped = true;
  o.stage = EObjectStage::kNeedAck;
  o.ackOurs = true;
  o.due = TimePoint{};
  std::fprintf(stderr, "tether_kelvor: skipped the image of object 0x%08X%s: %s\n",
               static_cast<unsigned>(o.handle), Named(o).c_str(), why.c_str());
}

// A failed attempt of the camera's: given up when the camera said twice that
// the object is gone, or after both bounds of time and attempts.
void CameraFailed(PendingObjectState& p, const char* what, const platform::Status& result,
                  uint32_t response, const std::string& reason) {
  PendingObject& o = p.m_Pending;
  const TimePoint now = p.m_Clock.Now();
  if (o.cameraFailures++ == 0) o.firstCameraFailure = now;
  Failed(p, what, reason);
  if (MeansGone(result, response) && ++o.goneAnswers >= kGoneAnswersToGiveUp) {
    Skip(p, "the camera says it is gone (" + o.lastFailure + ")");
    return;
  }
  if (o.cameraFailures >= p.m_GiveUp.attempts && now - o.firstCameraFailure >= p.m_GiveUp.after) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - o.firstCameraFailure).count();
    char why[96];
    std::snprintf(why, sizeof why, "%d attempts failed over %lld s, the last: ", o.cameraFailures,
                  static_cast<long long>(seconds));
    Skip(p, why + o.lastFailure);
  }
}

void CameraFailed(PendingObjectState& p, const char* what, const platform::Status& result,
                  uint32_t response) {
  CameraFailed(p, what, result, response, Reason(result, response));
}

// Follows the object under this handle from its start. An earlier one that
// was announced and never delivered is said to be lost.
void StartObject(SessionState& s, uint32_t handle, bool reshown) {
  PendingObjectState& p = s.pending;
  PendingObject& o = p.m_Pending;
  if (o.announced && !o.skipped &&
      (o.stage == EObjectStage::kNeedInfo || o.stage == EObjectStage::kNeedData)) {
    std::fprintf(stderr,
                 "tether_kelvor: skipped the image of object 0x%08X%s: the camera no "
                 "longer shows it\n",
                 static_cast<unsigned>(o.handle), Named(o).c_str());
  }
  o = PendingObject{};
  o.handle = handle;
  o.stage = EObjectStage::kNeedInfo;
  o.reshown = reshown;
  if (reshown) return;  // announced as new only once it proves another object
  s.m_Listener.CapturedImageCallback(handle);
}

// Reads the object's information, again after a failed fetch: the camera may
// correct its size. An object announced keeps the file name it was announced
// under.
bool ReadInfoKeepingName(SessionState& s, platform::Status* result, uint32_t* response) {
  ImageTransferState& t = s.transfer;
  const bool keepName = s.pending.m_Pending.announced;
  KCS_MTP_OBJECT_INFO_DATA_SET announced = t.m_ObjectInfoDataSet;
  const unsigned number = t.m_FileNumber;
  char path[sizeof t.m_SavedImageFilePath];
  std::copy(std::begin(t.m_SavedImageFilePath), std::end(t.m_SavedImageFilePath), path);
  const bool arrived = ReadCreatedObjectInfo(s, result, response);
  if (keepName) {
    std::copy(std::begin(announced.FileName), std::end(announced.FileName),
              t.m_ObjectInfoDataSet.FileName);
    t.m_FileNumber = number;
    std::copy(std::begin(path), std::end(path), t.m_SavedImageFilePath);
  }
  return arrived;
}

bool SameObject(const ObjectIdentity& a, const ObjectIdentity& b) {
  // The size is left out: a camera may correct it between two reads.
  return a.name == b.name && a.captureDate == b.captureDate;
}

void ReadInfo(SessionState& s) {
  PendingObjectState& p = s.pending;
  PendingObject& o = p.m_Pending;
  platform::Status result;
  uint32_t response = 0;
  if (!ReadInfoKeepingName(s, &result, &response)) {
    CameraFailed(p, "GetObjectInfo", result, response);
    return;
  }
  const ObjectIdentity& identity = s.transfer.m_ObjectIdentity;
  if (o.reshown) {
    o.reshown = false;
    if (p.m_Done.identityKnown && identity == p.m_Done.identity) {
      // The object acknowledged before, shown again: acknowledged again.
      o.identity = identity;
      o.identityKnown = true;
      o.stage = EObjectStage::kNeedAck;
      o.ackOurs = true;
      return;
    }
    StartObject(s, o.handle, false);  // another object under that handle
  } else if (o.identityKnown && !SameObject(identity, o.identity)) {
    StartObject(s, o.handle, false);
    ReadInfo(s);  // the new object's own information, and its own name
    return;
  }
  o.identity = identity;
  o.identityKnown = true;
  o.stage = EObjectStage::kNeedData;
  if (!o.announced) {
    o.announced = true;
    AnnounceCreatedObject(s);
  }
}

// Two whole data phases of one length that ObjectInfo does not give are the
// image: written as they came.
void SizeDisagrees(PendingObjectState& p, uint64_t received) {
  PendingObject& o = p.m_Pending;
  if (!o.sizeDisagreed) {
    o.sizeDisagreed = true;
    o.disagreeingBytes = received;
    o.due = TimePoint{};
    return;
  }
  o.sizeDisagreed = false;  // the next two are compared again
  char reason[96];
  std::snprintf(reason, sizeof reason, "sent %llu bytes, then %llu",
                static_cast<unsigned long long>(o.disagreeingBytes),
                static_cast<unsigned long long>(received));
  CameraFailed(p, "GetObject", platform::Status::Ok(), ResponseOK, reason);
}

void Saved(SessionState& s, uint64_t received) {
  PendingObject& o = s.pending.m_Pending;
  const uint32_t announced = s.transfer.m_ObjectInfoDataSet.ObjectCompressedSize;
  if (received != announced) {
    std::fprintf(stderr,
                 "tether_kelvor: object 0x%08X%s: ObjectInfo gives %u bytes, the camera sent "
                 "%llu twice; saved as sent\n",
                 static_cast<unsigned>(o.handle), Named(o).c_str(),
                 static_cast<unsigned>(announced), static_cast<unsigned long long>(received));
  }
  o.failures = 0;
  o.due = TimePoint{};
  o.stage = EObjectStage::kNeedAck;
  ReportSavedObject(s);  // the tether service requests the acknowledgment
}

void Download(SessionState& s) {
  PendingObjectState& p = s.pending;
  PendingObject& o = p.m_Pending;
  platform::Status result;
  uint32_t response = 0;
  uint64_t received = 0;
  const uint64_t* accept = o.sizeDisagreed ? &o.disagreeingBytes : nullptr;
  switch (DownloadCreatedObject(s, accept, &result, &response, &received)) {
    case EDownloadResult::kDownloadFailed:
      o.stage = EObjectStage::kNeedInfo;
      // Given up because the service or the session ends: no failure of the camera's.
      if (!s.TransferGivenUp()) CameraFailed(p, "GetObject", result, response);
      return;
    case EDownloadResult::kSizeDisagrees:
      o.stage = EObjectStage::kNeedInfo;
      SizeDisagrees(p, received);
      return;
    case EDownloadResult::kWriteFailed:
      Failed(p, "writing the file", "failed");
      // The tether service hears of the failed write once, as on the first
      // attempt; it neither announces nor acknowledges such a file.
      if (!o.writeFailureReported) {
        o.writeFailureReported = true;
        ReportSavedObject(s);
      }
      return;
    case EDownloadResult::kSaved:
      Saved(s, received);
      return;
  }
}

void SendAcknowledgment(SessionState& s) EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock) {
  PendingObjectState& p = s.pending;
  PendingObject& o = p.m_Pending;
  const platform::ExchangeResult exchange = camera_protocol::SendReceivedKelvorCreatedObject(s);
  const platform::Status& result = exchange.status;
  const uint32_t response = ExchangeResponse(s, exchange);
  if (result.ok() && response == ResponseOK) {
    if (o.failureTold && !o.skipped) {
      std::fprintf(stderr, "tether_kelvor: object 0x%08X%s landed after %d failed attempt%s\n",
                   static_cast<unsigned>(o.handle), Named(o).c_str(), o.failedAttempts,
                   o.failedAttempts == 1 ? "" : "s");
    }
    p.m_Done = DoneObject{o.handle, o.identityKnown, o.identity};
    p.m_DoneNeedsCheck = false;
    o = PendingObject{};
    return;
  }
  o.ackOurs = true;
  Failed(p, "ReceivedCreatedObject", Reason(result, response));
}

// A new session: what was known of the camera's objects is compared with
// what it shows now, as it may have restarted its handle numbering.
void BeginSession(PendingObjectState& p) {
  p.m_DoneNeedsCheck = p.m_Done.handle != 0;
  PendingObject& o = p.m_Pending;
  if (o.stage == EObjectStage::kNeedData) o.stage = EObjectStage::kNeedInfo;
  if (o.stage == EObjectStage::kNeedAck) o.verify = true;
}

// Before the acknowledgment of an object from an earlier session: false
// when the camera now shows another object under its handle, which is then
// followed instead.
bool StillTheSameObject(SessionState& s) {
  PendingObject& o = s.pending.m_Pending;
  o.verify = false;
  platform::Status result;
  uint32_t response = 0;
  if (!o.identityKnown || !ReadInfoKeepingName(s, &result, &response) ||
      SameObject(s.transfer.m_ObjectIdentity, o.identity)) {
    return true;
  }
  StartObject(s, o.handle, false);
  return false;
}

}  // namespace

void ServeCreatedObject(SessionState& s) {
  PendingObjectState& p = s.pending;
  if (!s.m_Listener.ReceivesCapturedImages() || !s.m_CameraStatus.IsObjectCreated) return;
  if (p.m_NewSession.exchange(false)) BeginSession(p);
  const uint32_t handle = s.m_CameraStatus.PtpObjectHandleID;
  if (p.m_Pending.stage == EObjectStage::kNone || p.m_Pending.handle != handle) {
    if (handle == p.m_Done.handle && !p.m_DoneNeedsCheck) return;
    const bool reshown = handle == p.m_Done.handle;
    if (reshown) p.m_DoneNeedsCheck = false;
    StartObject(s, handle, reshown);
  }
  if (p.m_RetrySoon.exchange(false)) p.m_Pending.due = TimePoint{};
  if (p.m_Clock.Now() < p.m_Pending.due) return;
  switch (p.m_Pending.stage) {
    case EObjectStage::kNeedInfo:
      ReadInfo(s);
      if (p.m_Pending.stage == EObjectStage::kNeedData) Download(s);
      break;
    case EObjectStage::kNeedData:
      Download(s);
      break;
    case EObjectStage::kNeedAck:
      if (p.m_Pending.verify && !StillTheSameObject(s)) break;
      // The first acknowledgment of a saved file waits for the tether
      // service's request.
      if (p.m_Pending.ackOurs) {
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
  if (p.m_Pending.verify) {
    p.m_Pending.ackOurs = true;  // sent once the object is known to be the same
    return;
  }
  SendAcknowledgment(s);
}

void RetryCreatedObjectSoon(SessionState& s) {
  s.pending.m_NewSession = true;
  s.pending.m_RetrySoon = true;
}

}  // namespace camera_session
