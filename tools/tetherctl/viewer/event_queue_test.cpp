#include "tools/tetherctl/viewer/event_queue.h"

#include <gtest/gtest.h>

namespace viewer {
namespace {

TEST(EventQueue, KeepsOrderWhileItFits) {
  EventQueue q(3, 100);
  q.Push("a");
  q.Push("b");
  EXPECT_FALSE(q.NeedsState());
  EXPECT_EQ(q.Take(), "a");
  EXPECT_EQ(q.Take(), "b");
  EXPECT_TRUE(q.Empty());
}

// A reader that falls behind loses its backlog, is bounded meanwhile, and
// then gets one state in its place.
TEST(EventQueue, ABacklogOverTheBoundBecomesOneState) {
  for (auto [events, bytes, each] : {std::tuple{3u, 1000u, 10u}, std::tuple{100u, 25u, 10u}}) {
    EventQueue q(events, bytes);
    for (int i = 0; i < 1000; ++i) {
      q.Push(std::string(each, 'x'));
      EXPECT_LE(q.Bytes(), bytes);
    }
    EXPECT_TRUE(q.NeedsState());
    EXPECT_TRUE(q.Empty());
    q.PushState("state");
    EXPECT_FALSE(q.NeedsState());
    q.Push("after");
    EXPECT_EQ(q.Take(), "state");
    EXPECT_EQ(q.Take(), "after");
  }
}

TEST(EventQueue, EventText) { EXPECT_EQ(EventText("image", "{}"), "event: image\ndata: {}\n\n"); }

}  // namespace
}  // namespace viewer
