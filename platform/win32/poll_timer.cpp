// The periodic poll timer on Windows: a multimedia timer whose callback runs
// on the multimedia-timer thread.
#include <windows.h>
#include <mmsystem.h>

#include "platform/poll_timer.h"

namespace platform {
namespace {

void CALLBACK OnTimer(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  reinterpret_cast<TimerTarget*>(user)->Tick();
}

}  // namespace

uint32_t StartPeriodicTimer(uint32_t periodMs, TimerTarget* target) {
  if (periodMs == 0 || target == nullptr) return 0;
  // TIME_KILL_SYNCHRONOUS: once timeKillEvent returns no callback runs or
  // starts any more, as KillPeriodicTimer promises.
  MMRESULT id = timeSetEvent(periodMs, 0, OnTimer, reinterpret_cast<DWORD_PTR>(target),
                             TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
  return static_cast<uint32_t>(id);
}

void KillPeriodicTimer(uint32_t timerId) {
  if (timerId != 0) timeKillEvent(timerId);
}

}  // namespace platform
