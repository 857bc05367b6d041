// Where one image's time goes between landing and its view leaving the
// server, for the benchmark: each step marks the wall clock (microseconds,
// the clock the page's own marks use) under the image's id. Off unless
// turned on; then a mark costs a lock and a push.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_TIMELINE_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_TIMELINE_H_

#include <cstdint>
#include <vector>

namespace viewer::timeline {

struct Mark {
  uint32_t id = 0;
  const char* step = "";  // a literal
  int64_t unixUs = 0;
};

void Enable(bool on);
// Records the step for the image while enabled; step must outlive the marks.
void Note(uint32_t id, const char* step);
// Marks Note(step) makes on this thread name this image, for as long as
// the scope lasts: for the steps of a decode, which knows no id.
class ForImage {
 public:
  explicit ForImage(uint32_t id);
  ~ForImage();
  ForImage(const ForImage&) = delete;
  ForImage& operator=(const ForImage&) = delete;

 private:
  uint32_t before_;
};
void Note(const char* step);

// The marks so far, oldest first; they are let go.
std::vector<Mark> Take();

}  // namespace viewer::timeline

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_TIMELINE_H_
