// One viewer's outgoing events, bounded: a client that reads slower than
// the shoot goes on loses its backlog and is sent the whole latest state
// instead, so a stalled browser holds neither memory nor tether mode.
// Not locked: its owner (the event streams' lock) guards it.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_EVENT_QUEUE_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_EVENT_QUEUE_H_

#include <cstddef>
#include <deque>
#include <string>

namespace viewer {

class EventQueue {
 public:
  // At most maxEvents events of maxBytes bytes together are held.
  EventQueue(size_t maxEvents, size_t maxBytes) : maxEvents_(maxEvents), maxBytes_(maxBytes) {}

  // One whole event; when it does not fit, the backlog goes and the next
  // Take asks for the state.
  void Push(std::string event);
  // A state to be sent in place of what was dropped.
  bool NeedsState() const { return needsState_; }
  void PushState(std::string state);
  bool Empty() const { return events_.empty(); }
  // The oldest event; REQUIRES: !Empty().
  std::string Take();
  size_t Bytes() const { return bytes_; }

 private:
  const size_t maxEvents_;
  const size_t maxBytes_;
  std::deque<std::string> events_;
  size_t bytes_ = 0;
  bool needsState_ = false;
};

// One Server-Sent Events message: "event: TYPE\ndata: JSON\n\n".
std::string EventText(const std::string& type, const std::string& json);

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_EVENT_QUEUE_H_
