// Running out of memory ends the service in order instead of by abort: the
// first failed allocation gives back a reserve, so that the ending has room,
// and wakes a thread made for the purpose that runs the ending given. A
// later failure throws std::bad_alloc to a caller that handles it; one that
// no caller catches parks its thread until the ending is done.
#ifndef TETHER_KELVOR_CHANNEL_OUT_OF_MEMORY_H_
#define TETHER_KELVOR_CHANNEL_OUT_OF_MEMORY_H_

#include <functional>

// endInOrder must end the process; should it not return within a bound (a
// parked thread may hold what it waits for), the process exits 1 all the
// same. Call once, on the main thread, before other threads start (the two
// threads it makes inherit its signal mask); false when the reserve or the
// threads could not be made.
bool InstallOutOfMemoryExit(std::function<void()> endInOrder);

#endif  // TETHER_KELVOR_CHANNEL_OUT_OF_MEMORY_H_
