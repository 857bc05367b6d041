/*
 * Queues events in order until one would break a bound, then ignores pushes until PushState
 * restarts the queue.
 */
#include "tools/tetherctl/viewer/event_queue.h"

namespace viewer {

void EventQueue::Push(std::string event) {
  if (needsState_) return;  // the state to come will hold it
  // With maxBytes_ 25, a third 10-byte event would make 30, so all three are lost.
  if (events_.size() + 1 > maxEvents_ || bytes_ + event.size() > maxBytes_) {
    events_.clear();
    bytes_ = 0;
    needsState_ = true;
    return;
  }
  bytes_ += event.size();
  events_.push_back(std::move(event));
}

void EventQueue::PushState(std::string state) {
  events_.clear();
  bytes_ = state.size();
  events_.push_back(std::move(state));
  needsState_ = false;
}

std::string EventQueue::Take() {
  std::string event = std::move(events_.front());
  events_.pop_front();
  // Counted from the local string, as the queue's element is gone.
  bytes_ -= event.size();
  return event;
}

std::string EventText(const std::string& type, const std::string& json) {
  return "event: " + type + "\ndata: " + json + "\n\n";
}

}  // namespace viewer
