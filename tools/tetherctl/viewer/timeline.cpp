#include "tools/tetherctl/viewer/timeline.h"

#include <atomic>
#include <chrono>

#include "base/mutex.h"

namespace viewer::timeline {
namespace {

// Enough for a few hundred images; a benchmark that never takes its marks
// does not grow without end.
constexpr size_t kMostMarks = 1u << 14;

std::atomic<bool> g_enabled{false};
thread_local uint32_t g_image = 0;  // ForImage's, on each thread

struct Marks {
  base::Mutex mu;
  std::vector<Mark> marks GUARDED_BY(mu);
};

Marks& TheMarks() {
  static Marks marks;
  return marks;
}

}  // namespace

void Enable(bool on) { g_enabled = on; }

void Note(uint32_t id, const char* step) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Marks& all = TheMarks();
  base::MutexLock lock(&all.mu);
  if (all.marks.size() < kMostMarks) all.marks.push_back(Mark{id, step, now});
}

ForImage::ForImage(uint32_t id) : before_(g_image) { g_image = id; }

ForImage::~ForImage() { g_image = before_; }

void Note(const char* step) {
  if (g_image != 0) Note(g_image, step);
}

std::vector<Mark> Take() {
  Marks& all = TheMarks();
  base::MutexLock lock(&all.mu);
  std::vector<Mark> taken;
  taken.swap(all.marks);
  return taken;
}

}  // namespace viewer::timeline
