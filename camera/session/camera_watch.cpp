// The camera watch thread: serves the session's four request events one at
// a time, hands the status to the tether service after each regular poll and
// starts the download of each newly created object. Also the poll timer
// that requests a status poll every 200 ms while a session is open.
//
// Around a capture the thread polls more often on its own, since that is
// when the camera has something to show: at once after an acknowledgment
// (the camera often holds the next object already), and every 25 ms after a
// release until its object shows or 2 s pass. The status is handed to the
// tether service after the regular polls only, so its count of them keeps
// its pace whatever happens around a capture.
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "camera/protocol/camera_operations.h"
#include "camera/session/session_internal.h"

namespace camera_session {

namespace {

using camera_protocol::SendGetAllCondition;

using TimePoint = platform::Clock::TimePoint;

constexpr std::chrono::milliseconds kQuickPollPeriod{25};
constexpr std::chrono::milliseconds kQuickPollWindow{2000};

const char* ResetName(platform::DeviceReset level) {
  switch (level) {
    case platform::DeviceReset::kClearHalt:
      return "clearing the halt";
    case platform::DeviceReset::kClassReset:
      return "a Device Reset request";
    case platform::DeviceReset::kPortReset:
      return "a port reset";
  }
  return "a reset";
}

// A status poll failed: clears the halt of the endpoints and polls once more.
// True when the camera answered that poll.
bool PollAgainAfterClearingHalt(SessionState& s, const platform::Status& failure,
                                platform::ExchangeResult* poll)
    EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock) {
  std::fprintf(stderr, "tether_kelvor: status poll failed: %s\n", platform::ResultText(failure));
  if (failure.code() == platform::StatusCode::kGone || !s.m_pDevice) return false;
  if (s.m_pDevice->ResetDevice(platform::DeviceReset::kClearHalt).code() ==
      platform::StatusCode::kGone) {
    return false;
  }
  *poll = SendGetAllCondition(s);
  if (!poll->ok()) return false;
  std::fprintf(stderr, "tether_kelvor: the camera answers again after clearing the halt\n");
  return true;
}

// The session is lost but the camera may still be attached: resets it the
// standard ways, mildest first, until it answers GetDeviceInfo again. True
// when it did; the camera then counts as newly attached.
bool ResetLostCamera(SessionState& s, const platform::Status& failure)
    EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock) {
  if (failure.code() == platform::StatusCode::kGone || !s.m_pDevice) return false;  // unplugged
  for (platform::DeviceReset level :
       {platform::DeviceReset::kClassReset, platform::DeviceReset::kPortReset}) {
    const platform::Status hr = s.m_pDevice->ResetDevice(level);
    if (hr.code() == platform::StatusCode::kGone) return false;
    std::wstring model;
    if (hr.ok() && s.m_pDevice->GetModel(&model).ok()) {
      std::fprintf(stderr, "tether_kelvor: the camera answers again after %s\n", ResetName(level));
      return true;
    }
  }
  std::fprintf(stderr, "tether_kelvor: the camera does not answer after a port reset\n");
  return false;
}

// Serves one request; false when the camera is lost: a status poll failed,
// or an exchange was answered SessionNotOpen.
bool ServeRequest(SessionState& s, EWatchRequest request, platform::Status* pollResult)
    EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock) {
  switch (request) {
    case RequestSendGetAllCondition: {
      platform::ExchangeResult poll = SendGetAllCondition(s);
      *pollResult = poll.status;
      if (!poll.ok() && !PollAgainAfterClearingHalt(s, *pollResult, &poll)) return false;
      ExchangeResponse(s, poll);  // the poll that answered
      break;
    }
    case RequestSendReceivedKelvorCreatedObject:
      AcknowledgeCreatedObject(s);
      break;
    case RequestSendInitiateKelvorCapture:
      ExchangeResponse(s, camera_protocol::SendInitiateKelvorCapture(s));
      break;
    case RequestSendTerminateKelvorCapture:
      ExchangeResponse(s, camera_protocol::SendTerminateKelvorCapture(s));
      break;
    case RequestStopWatching:
      break;
  }
  return !s.m_SessionNotOpenAnswered;
}

// The camera is lost: ends the session here, under the lock, so a new start
// cannot slip in between and lose its timer. True when a session was open;
// *cameraBack when the camera answers again after a reset.
bool EndLostSession(SessionState& s, const platform::Status& failure, bool* cameraBack)
    EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock) {
  s.m_SendCommandOK = false;
  if (s.m_SessionNotOpenAnswered && s.m_Connected.load()) {
    std::fprintf(stderr,
                 "tether_kelvor: the camera answered SessionNotOpen: it restarted, "
                 "and the session is lost\n");
  }
  s.m_SessionNotOpenAnswered = false;
  const bool lost = s.m_Connected.exchange(false);
  StopCameraWatchTimer(s);
  *cameraBack = lost && ResetLostCamera(s, failure);
  return lost;
}

// After the session was lost: "deviceRemoved" and, when the camera answers
// again, a device change, so the plug-in hears "deviceAdded" and may connect
// again without a replug.
void AnnounceLostSession(SessionState& s, bool cameraBack) LOCKS_EXCLUDED(s.m_CameraExchangeLock) {
  s.m_Listener.ConnectedCameraRemovedCallback();
  if (cameraBack) OnChangedUsbDevicesConnect(s);
}

// False once the service is on its way out: no new transfer starts then.
bool BeginTransfer(SessionState& s) LOCKS_EXCLUDED(s.m_TransferLock) {
  base::MutexLock lock(&s.m_TransferLock);
  if (s.m_EndingTransfers) return false;
  s.m_Transferring = true;
  return true;
}

void EndTransfer(SessionState& s) LOCKS_EXCLUDED(s.m_TransferLock) {
  base::MutexLock lock(&s.m_TransferLock);
  s.m_Transferring = false;
  s.m_TransferDone.SignalAll();
}

// A created object that is not done yet: the one a release waits for.
bool ShowsNewObject(const SessionState& s) {
  return s.m_CameraStatus.IsObjectCreated &&
         (s.m_CameraStatus.PtpObjectHandleID != s.pending.m_Done.handle ||
          s.pending.m_DoneNeedsCheck);
}

// What the step just served means for the polls between the regular ones.
void ScheduleExtraPolls(SessionState& s, EWatchRequest request) {
  const TimePoint now = s.m_Clock.Now();
  switch (request) {
    case RequestSendInitiateKelvorCapture:
    case RequestSendTerminateKelvorCapture:  // the end of a bulb exposure makes the shot
      s.m_QuickPollsUntil = now + kQuickPollWindow;
      break;
    case RequestSendReceivedKelvorCreatedObject:
      s.m_PollAtOnce = true;
      // A continuous release goes on shooting: its next object is awaited
      // as a release's is.
      if (s.m_IsContinuesReleasingNow.load()) s.m_QuickPollsUntil = now + kQuickPollWindow;
      break;
    case RequestSendGetAllCondition:
      s.m_PollAtOnce = false;
      s.m_LastPollAt = now;
      if (ShowsNewObject(s)) s.m_QuickPollsUntil = TimePoint{};
      break;
    case RequestStopWatching:
      break;
  }
  if (!s.m_Connected.load()) {
    s.m_PollAtOnce = false;
    s.m_QuickPollsUntil = TimePoint{};
  }
}

// When the next poll between the regular ones is due; max() for none.
TimePoint NextExtraPoll(const SessionState& s) {
  if (s.m_PollAtOnce) return TimePoint::min();
  const TimePoint next = s.m_LastPollAt + kQuickPollPeriod;
  if (next >= s.m_QuickPollsUntil) return TimePoint::max();
  return next;
}

// One step of the watch thread for a request already reset; extraPoll for
// a poll of the watch thread's own, between the regular ones.
void ServeStep(SessionState& s, EWatchRequest request, bool extraPoll)
    LOCKS_EXCLUDED(s.m_CameraExchangeLock) {
  s.m_SendCommandOK = true;
  bool sessionLost = false;
  bool cameraBack = false;
  {
    base::MutexLock lock(&s.m_CameraExchangeLock);
    // A poll left pending by a session that is over has nobody to serve.
    if (request == RequestSendGetAllCondition && !s.m_Connected.load()) {
      ScheduleExtraPolls(s, request);
      return;
    }
    platform::Status pollResult;
    if (!ServeRequest(s, request, &pollResult)) {
      sessionLost = EndLostSession(s, pollResult, &cameraBack);
    }
  }
  ScheduleExtraPolls(s, request);
  if (sessionLost) s.m_Listener.ConnectedCameraRemovedCallback();
  // The tether service counts regular polls to pace its reports; the steps
  // around a capture are not counted, except the one that lost the camera.
  const bool regularPoll = request == RequestSendGetAllCondition && !extraPoll;
  if (regularPoll || sessionLost) s.m_Listener.WatchCameraStatusCallback(s.m_CameraStatus);
  if (cameraBack) OnChangedUsbDevicesConnect(s);
  if (!s.m_SendCommandOK || !s.m_Connected.load() || !BeginTransfer(s)) return;
  ServeCreatedObject(s);
  EndTransfer(s);
  {
    // A transfer exchange answered SessionNotOpen loses the session too.
    base::MutexLock lock(&s.m_CameraExchangeLock);
    if (!s.m_SessionNotOpenAnswered) return;
    sessionLost = EndLostSession(s, platform::Status::Ok(), &cameraBack);
  }
  if (sessionLost) AnnounceLostSession(s, cameraBack);
}

void CameraWatchThread(SessionState* s) {
  for (;;) {
    EWatchRequest request = RequestStopWatching;
    const bool requested = s->m_RequestEvents.WaitAnyUntil(NextExtraPoll(*s), &request);
    if (!requested) {
      ServeStep(*s, RequestSendGetAllCondition, true);
      continue;
    }
    if (request == RequestStopWatching) return;
    s->m_RequestEvents.Reset(request);
    ServeStep(*s, request, false);
  }
}

}  // namespace

bool CreateThreadForCameraWatch(SessionState& s) {
  if (s.m_hThread.joinable()) return true;
  s.m_RequestEvents.Open();
  try {
    s.m_hThread = std::thread(CameraWatchThread, &s);
  } catch (const std::system_error&) {
    s.m_RequestEvents.Close();
    return false;
  }
  ++s.m_WatchThreadsCreated;
  return true;
}

bool StartCameraWatchTimer(SessionState& s) {
  StopCameraWatchTimer(s);  // never leave a running timer behind
  RequestEvents* events = &s.m_RequestEvents;
  s.m_pPollTimer = s.m_Clock.StartPeriodicTimer(
      s.m_PollPeriod, [events] { events->Set(RequestSendGetAllCondition); });
  return s.m_pPollTimer != nullptr;
}

void StopCameraWatchTimer(SessionState& s) { s.m_pPollTimer.reset(); }

void StopCameraWatchThread(SessionState& s) {
  std::thread thread;
  {
    base::MutexLock lock(&s.m_CameraExchangeLock);
    StopCameraWatchTimer(s);
    thread = std::move(s.m_hThread);
    s.m_RequestEvents.Close();
  }
  if (!thread.joinable()) return;
  // Called from a callback on the watch thread itself: it ends after the step.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  thread.join();
  s.transfer.m_pImageFileWriter.reset();  // its thread ends with the watch thread
}

}  // namespace camera_session
