// Where one image's time goes between landing and its view leaving the
// server, for the benchmark: each step marks the wall clock (microseconds,
// the clock the page's own marks use) under the image's id. Off unless
// turned on; then a mark costs a lock and a push.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_TIMELINE_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_TIMELINE_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/mutex.h"

namespace viewer {

struct TimelineMark {
  uint32_t id = 0;
  const char* step = "";  // a literal
  int64_t unixUs = 0;
};

class Timeline {
 public:
  void Enable(bool on) { enabled_ = on; }
  // Records the step for the image while enabled; step must outlive the marks.
  void Note(uint32_t id, const char* step);
  // The marks so far, oldest first; they are let go.
  std::vector<TimelineMark> Take();

 private:
  std::atomic<bool> enabled_{false};
  base::Mutex mu_;
  std::vector<TimelineMark> marks_ GUARDED_BY(mu_);
};

// One image's marks, handed to the steps of a decode, which knows no id.
struct ImageMarks {
  Timeline* timeline = nullptr;
  uint32_t id = 0;

  void Note(const char* step) const {
    if (timeline != nullptr) timeline->Note(id, step);
  }
};

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_TIMELINE_H_
