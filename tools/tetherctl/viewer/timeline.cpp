#include "tools/tetherctl/viewer/timeline.h"

#include <chrono>

namespace viewer {
namespace {

// Enough for a few hundred images; a benchmark that never takes its marks
// does not grow without end.
constexpr size_t kMostMarks = 1u << 14;

}  // namespace

void Timeline::Note(uint32_t id, const char* step) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  base::MutexLock lock(&mu_);
  if (marks_.size() < kMostMarks) marks_.push_back(TimelineMark{id, step, now});
}

std::vector<TimelineMark> Timeline::Take() {
  base::MutexLock lock(&mu_);
  std::vector<TimelineMark> taken;
  taken.swap(marks_);
  return taken;
}

}  // namespace viewer
