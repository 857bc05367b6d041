#include "channel/out_of_memory.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Address space given back at the first failure: enough for the ending's
// camera exchanges, a thread it starts (its stack) and the last lines of
// output. Never touched, so it costs no memory.
constexpr size_t kReserveBytes = 32u << 20;
// How long the ending may take (two mode switches with their waits, well
// padded) before the process exits without it.
constexpr auto kEndingBound = std::chrono::seconds(20);

struct OutOfMemoryState {
  std::atomic<bool> m_OutOfMemory{false};
  std::atomic<void*> m_pReserve{nullptr};
  std::function<void()> m_pEndInOrder;  // set before the threads start
};

// Never destroyed: the threads below outlive every static destructor.
OutOfMemoryState& State() {
  static OutOfMemoryState* state = new OutOfMemoryState();
  return *state;
}

thread_local bool t_IsEndingThread = false;

[[noreturn]] void ParkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void StartEnding() {
  OutOfMemoryState& s = State();
  if (!s.m_OutOfMemory.exchange(true)) s.m_OutOfMemory.notify_all();
}

[[noreturn]] void EndingRanOut() {
  std::fputs("tether_kelvor: out of memory again while ending; exiting\n", stderr);
  std::_Exit(1);
}

void OnAllocationFailure() {
  // The ending itself ran out: nothing more can be done in order.
  if (t_IsEndingThread) EndingRanOut();
  // The room first, then the ending that needs it.
  void* reserve = State().m_pReserve.exchange(nullptr);
  std::free(reserve);
  StartEnding();
  if (reserve != nullptr) return;  // the allocation is tried again
  throw std::bad_alloc();
}

// An exception no caller caught (a std::bad_alloc above all) would abort.
[[noreturn]] void OnTerminate() {
  if (t_IsEndingThread) EndingRanOut();
  StartEnding();
  ParkForever();
}

void WaitForTheEnd() { State().m_OutOfMemory.wait(false); }

void EndingThread() {
  t_IsEndingThread = true;
  WaitForTheEnd();
  std::fputs("tether_kelvor: out of memory; ending the session and exiting\n", stderr);
  State().m_pEndInOrder();
  std::_Exit(1);
}

void WatchdogThread() {
  WaitForTheEnd();
  std::this_thread::sleep_for(kEndingBound);
  std::fputs("tether_kelvor: ending after running out of memory took too long\n", stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

bool InstallOutOfMemoryExit(std::function<void()> endInOrder) {
  OutOfMemoryState& s = State();
  s.m_pEndInOrder = std::move(endInOrder);
  void* reserve = std::malloc(kReserveBytes);
  if (reserve == nullptr) return false;
  s.m_pReserve.store(reserve);
  try {
    std::thread(EndingThread).detach();
    std::thread(WatchdogThread).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::set_new_handler(OnAllocationFailure);
  std::set_terminate(OnTerminate);
  return true;
}
