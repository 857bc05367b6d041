// The pipe server over an in-process transport: the writer's size limit and
// diagnostics, the service loop's order of outgoing messages, and how it
// ends.
#include "channel/pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"

namespace {

using platform::PipeCreateResult;
using platform::PipeWaitResult;

// Upper limit on WaitForWritten. If the expected writes never come, the wait gives up and the
// assertions on the result fail, instead of the test hanging.
constexpr auto kBound = std::chrono::seconds(20);

// A transport whose incoming messages the test queues and whose written
// messages it reads back. Wait behaves like the real one: the wake-up and
// the current read, each reported once.
class FakePipes final : public platform::PluginPipes {
 public:
  // This, connects and writeLimit are read without or outside the mutex's promise to callers, so
  // the tests set them before serving starts.
  PipeCreateResult createResult = PipeCreateResult::kCreated;
  bool connects = true;
  // Bytes a write lets through; the rest of a longer message is lost.
  size_t writeLimit = SIZE_MAX;

  // May be called before serving starts: the message stays in incoming_ until a read is armed.
  void Deliver(std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.push_back(std::move(message));
    changed_.notify_all();
  }
  // The break is permanent, but commands delivered earlier still come out first while the output
  // is not backlogged, because Wait looks for a readable message before it looks at broken_.
  void Break() {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
    changed_.notify_all();
  }
  // While backlogged, incoming messages stay unread, as in the real pipes.
  void SetBacklogged(bool backlogged) {
    // Clearing the backlog ends a Wait early only if an input message becomes readable. A test
    // with nothing but outgoing messages held back also calls Wake, or the service loop would
    // sleep out its one-second wait.
    std::lock_guard<std::mutex> lock(mutex_);
    backlogged_ = backlogged;
    changed_.notify_all();
  }
  // Waits until at least n messages were written; returns them.
  std::vector<std::string> WaitForWritten(size_t n) {
    // On timeout this returns fewer than n messages, so callers check the size before indexing.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return written_.size() >= n; });
    return written_;
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  PipeCreateResult Create() override { return createResult; }
  bool WaitForConnection() override { return connects; }
  // Arms a single read. Wait clears reading_ when it hands out a message, so the next one stays
  // queued until the service loop has dispatched the current one and calls this again.
  bool StartNextRead() override {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = true;
    return true;
  }
  // The order of the checks matters: message, then break, then wake-up. A message that arrives
  // together with a wake-up leaves woken_ set, so the following Wait returns at once and the
  // wake-up is not lost.
  PipeWaitResult Wait(uint32_t timeoutMs, const char** message, uint32_t* size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto readable = [&] { return reading_ && !backlogged_ && !incoming_.empty(); };
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return woken_ || broken_ || readable(); });
    if (readable()) {
      reading_ = false;
      // The caller gets a pointer into current_, not a copy. It stays valid until a later Wait
      // hands out another message, which is long enough because the server decodes and dispatches
      // before it waits again.
      current_ = std::move(incoming_.front());
      incoming_.pop_front();
      *message = current_.data();
      *size = static_cast<uint32_t>(current_.size());
      return PipeWaitResult::kMessage;
    }
    if (broken_) return PipeWaitResult::kBroken;
    // Unlike broken_, the wake-up is used up by reporting it. Several calls to Wake before one
    // Wait count as one, which is enough because the loop looks at the queue itself and does not
    // count wake-ups.
    if (woken_) {
      woken_ = false;
      return PipeWaitResult::kWoken;
    }
    return PipeWaitResult::kTimeout;
  }
  // Holds the break back while input is unread. Without the second condition the loop could leave
  // through this probe before it had read commands delivered ahead of the break.
  bool ProbeBroken() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_ && incoming_.empty();
  }
  // Records what got through, even when cut short: with writeLimit 10, a 19-byte message leaves a
  // 10-byte entry in written_, *written is 10 and the result is false. Tests can therefore count
  // failed writes too.
  bool Write(const char* bytes, uint32_t size, uint32_t* written) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *written = static_cast<uint32_t>(std::min<size_t>(size, writeLimit));
    written_.emplace_back(bytes, *written);
    changed_.notify_all();
    return *written == size;
  }
  bool OutputBacklogged() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return backlogged_;
  }
  // Sets a flag as well as notifying, so a wake-up that comes while the pipe thread is not inside
  // Wait is seen by its next Wait.
  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }

 private:
  // Guards the members below, which the test thread and the pipe thread share. The bytes of
  // current_ are read after Wait has released it, which works because Wait alone replaces them, on
  // the pipe thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> incoming_;
  std::string current_;
  std::vector<std::string> written_;
  bool reading_ = false;
  bool woken_ = false;
  bool broken_ = false;
  bool closed_ = false;
  bool backlogged_ = false;
};

// Builds the expected bytes without going through EncodeMessage: the id, the type as a string
// value, then the data, or nil when data is null. It also makes the incoming commands.
std::string Encode(int32_t messageId, const char* type, const AgLuaTE* data) {
  std::ostringstream out(std::ios::binary);
  const uint32_t id = static_cast<uint32_t>(messageId);
  // Lowest byte first, whatever the machine's byte order: id 1000 (0x3E8) gives E8 03 00 00, and
  // -2 gives FE FF FF FF.
  const char idBytes[4] = {static_cast<char>(id), static_cast<char>(id >> 8),
                           static_cast<char>(id >> 16), static_cast<char>(id >> 24)};
  out.write(idBytes, 4);
  AgLuaTEString(type).writeToStream(out);
  if (data != nullptr) {
    data->writeToStream(out);
  } else {
    AgLuaTENil().writeToStream(out);
  }
  return std::move(out).str();
}

// Reverses the id part of Encode, starting from the highest byte: 58 02 00 00 gives 0, 0, 2, then
// 2 * 256 + 0x58 = 600. The cast to unsigned char keeps bytes above 0x7F from being sign-extended
// over the others. The message must have at least 4 bytes.
int32_t IdOf(const std::string& message) {
  uint32_t id = 0;
  for (int i = 3; i >= 0; --i) id = id << 8 | static_cast<unsigned char>(message[i]);
  return static_cast<int32_t>(id);
}

class PipeServerTest : public ::testing::Test {
 protected:
  // Serves with the dispatch of commands to no service.
  PipeServerEnd Serve(platform::PluginPipes& pipes) {
    // With a null service the handler can still recognise "shutdown", the one command these tests
    // need answered.
    return server_.ServePluginPipes(
        pipes, [](int32_t messageId, AgLuaTE* messageType, AgLuaTE* messageData) {
          return HandleRemoteCommunicationMessage(nullptr, messageId, messageType, messageData);
        });
  }

  PipeServer server_;
};

TEST_F(PipeServerTest, WriterSendsTheWholeEncodingWithNilForMissingData) {
  FakePipes pipes;
  auto* table = new AgLuaTETable();
  table->Set("isoSpeed", new AgLuaTENumber(100));
  AgLuaTEString ok("ok");
  ASSERT_TRUE(SendMessageToClientImp(CRCMessage(7, &ok, table), pipes));
  ASSERT_TRUE(SendMessageToClientImp(CRCMessage(-2, &ok, nullptr), pipes));
  // The messages held copies of the table, so it still belongs to the test.
  delete table;

  std::vector<std::string> written = pipes.Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].size(), 52u);
  // The first 15 bytes, id and "ok", are the same whatever the data is, so they are borrowed from
  // an encoding with nil. The table's 37 bytes are spelled out, which makes 52 in all. The
  // explicit length is needed because the literal contains zero bytes, at the first of which the
  // string would otherwise end.
  EXPECT_EQ(written[0], Encode(7, "ok", nullptr).substr(0, 15) +
                            std::string("\x05\0\0\0\x01\0\0\0\x03\0\0\0\x09\0\0\0isoSpeed\0"
                                        "\x02\0\0\0\0\0\0\0\0\0\x59\x40",
                                        37));
  EXPECT_EQ(written[1], Encode(-2, "ok", nullptr));
}

TEST_F(PipeServerTest, WriterEnforcesTheSizeLimitExactly) {
  // id (4) + "ok" (11) + data header (8) + block.
  constexpr int32_t kOverhead = 23;
  // The two rows sit on either side of the limit: a block of 2097129 bytes encodes to 2097152 and
  // passes, as the writer refuses only what is larger; one byte more encodes to 2097153 and is
  // refused.
  struct Case {
    int32_t block;
    bool sent;
  } cases[] = {{2097152 - kOverhead, true}, {2097153 - kOverhead, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block + kOverhead);
    FakePipes pipes;
    std::string block(static_cast<size_t>(c.block), 'x');
    AgLuaTEData data(block.data(), c.block);
    AgLuaTEString ok("ok");
    testing::internal::CaptureStdout();
    bool result = SendMessageToClientImp(CRCMessage(1, &ok, &data), pipes);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.sent);
    if (c.sent) {
      ASSERT_EQ(pipes.Written().size(), 1u);
      EXPECT_EQ(pipes.Written()[0].size(), 2097152u);
      EXPECT_EQ(printed, "");
    } else {
      // The size is checked before the pipe is touched, so not even part of the message goes out.
      EXPECT_TRUE(pipes.Written().empty());
      EXPECT_EQ(printed,
                "Message (ok) to server was too large at 2097153 bytes. Max size is 2097152 "
                "bytes.\n");
    }
  }
}

TEST_F(PipeServerTest, WriterReportsAShortWriteAndRefusesAMissingType) {
  FakePipes pipes;
  // The encoding is 19 bytes: 4 for the id, 11 for "ok" and 4 for nil. The write therefore stops
  // partway.
  pipes.writeLimit = 10;
  AgLuaTEString ok("ok");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SendMessageToClientImp(CRCMessage(3, &ok, nullptr), pipes));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing to server failed. Wrote 10 bytes out of 19.\n");

  FakePipes untouched;
  // A null type is refused before anything is encoded or written.
  EXPECT_FALSE(SendMessageToClientImp(CRCMessage(3, nullptr, nullptr), untouched));
  EXPECT_TRUE(untouched.Written().empty());
}

TEST_F(PipeServerTest, QueuedMessageIsADeepCopy) {
  FakePipes pipes;
  server_.SetMessageWaitingSignal(&pipes);
  std::thread server([&] { EXPECT_EQ(Serve(pipes), PipeServerEnd::kClosed); });
  {
    AgLuaTETable table;
    table.Set("isoSpeed", new AgLuaTENumber(100));
    server_.SendMessageToClient(0, "cameraSettingsChanged", &table);
    // Changed before the pipe thread may have written it.
    table.Set("isoSpeed", new AgLuaTENumber(200));
  }
  auto written = pipes.WaitForWritten(1);
  ASSERT_EQ(written.size(), 1u);
  AgLuaTETable expected;
  expected.Set("isoSpeed", new AgLuaTENumber(100));
  EXPECT_EQ(written[0], Encode(0, "cameraSettingsChanged", &expected));
  // Broken only after the message has been seen: when the plug-in has gone, the server does not
  // write what is still queued.
  pipes.Break();
  server.join();
}

TEST_F(PipeServerTest, MessagesFromSeveralThreadsLeaveInQueueOrder) {
  FakePipes pipes;
  server_.SetMessageWaitingSignal(&pipes);
  std::thread server([&] { EXPECT_EQ(Serve(pipes), PipeServerEnd::kClosed); });

  // Each id is taken and queued under one lock, so id order is queue order.
  constexpr int kThreads = 3;
  constexpr int kEach = 200;
  std::mutex orderLock;
  int32_t nextId = 1;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      AgLuaTENumber data(1);
      for (int i = 0; i < kEach; ++i) {
        // Held over both taking the id and queueing. Otherwise a thread could take id 5, be
        // overtaken by the thread with id 6, and the check below would fail though the queue had
        // kept its order.
        std::lock_guard<std::mutex> lock(orderLock);
        server_.SendMessageToClient(nextId++, "deviceAdded", &data);
      }
    });
  }
  // Incoming commands meanwhile must not disturb the order either.
  for (int i = 0; i < 20; ++i) pipes.Deliver(Encode(1000 + i, "noSuchCommand", nullptr));
  for (std::thread& p : producers) p.join();

  std::vector<std::string> written = pipes.WaitForWritten(kThreads * kEach);
  ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(IdOf(written[i]), static_cast<int32_t>(i + 1)) << "at " << i;
  }
  pipes.Break();
  server.join();
  EXPECT_TRUE(pipes.closed());
}

// Behind a backlogged output the queue holds what comes, with the latest
// settings only; afterwards it all leaves in order.
TEST_F(PipeServerTest, BackloggedOutputHoldsTheQueueWithTheLatestSettingsOnly) {
  FakePipes pipes;
  // Set before the pipe thread starts, so that no message can slip out before all four are queued.
  pipes.SetBacklogged(true);
  server_.SetMessageWaitingSignal(&pipes);
  std::thread server([&] { EXPECT_EQ(Serve(pipes), PipeServerEnd::kClosed); });
  AgLuaTENumber first(1), second(2), third(3);
  server_.SendMessageToClient(0, "cameraSettingsChanged", &first);
  server_.SendMessageToClient(0, "objectWasAdded", nullptr);
  server_.SendMessageToClient(0, "cameraSettingsChanged", &second);
  // The queue goes from [first] to [first, added], then [added, second], and ends as [added,
  // third]: a newer settings message removes the older one and joins at the back, not in its
  // place.
  server_.SendMessageToClient(0, "cameraSettingsChanged", &third);
  EXPECT_TRUE(pipes.Written().empty());

  pipes.SetBacklogged(false);
  pipes.Wake();
  pipes.WaitForWritten(2);
  pipes.Break();
  server.join();
  std::vector<std::string> expected = {Encode(0, "objectWasAdded", nullptr),
                                       Encode(0, "cameraSettingsChanged", &third)};
  EXPECT_EQ(pipes.Written(), expected);
}

TEST_F(PipeServerTest, ShutdownIsAnsweredDirectlyAndEndsServing) {
  FakePipes pipes;
  server_.SetMessageWaitingSignal(&pipes);
  pipes.Deliver("");  // ignored
  pipes.Deliver(Encode(41, "shutdown", nullptr));
  // Runs on the test's own thread: both inputs are already waiting, and the shutdown makes the
  // call return.
  PipeServerEnd end = Serve(pipes);
  EXPECT_EQ(end, PipeServerEnd::kClosed);
  EXPECT_TRUE(pipes.closed());
  ASSERT_EQ(pipes.Written().size(), 1u);
  EXPECT_EQ(pipes.Written()[0], Encode(41, "shutdownComplete", nullptr));
}

// An image finished during the end is announced before "shutdownComplete",
// its acknowledgment follows the write, and the camera's end comes after
// both; what is queued behind it is dropped.
TEST_F(PipeServerTest, AtShutdownTheMessagesThatMustArriveAreWrittenFirst) {
  // Static so that the hooks and the action can reach them without captures; they are set afresh
  // below because statics keep their values if the test is repeated.
  static FakePipes* s_pipes;
  static int s_acknowledged;
  static size_t s_writtenAtCameraEnd;
  FakePipes pipes;
  s_pipes = &pipes;
  s_acknowledged = 0;
  s_writtenAtCameraEnd = 0;
  OrderlyEnd end;
  // Runs after the service loop has ended, so these messages can leave only through the final
  // write. The last one with an action is at index 1, so indexes 0 and 1 are written, the settings
  // message because it stands before it, and "late" at index 2 is dropped.
  end.finishImage = [this](bool hostGone) {
    EXPECT_FALSE(hostGone);
    server_.SendMessageToClient(0, "cameraSettingsChanged", nullptr);
    server_.SendMessageToClientThen(0, "fileDownloadComplete", nullptr, [] { ++s_acknowledged; });
    server_.SendMessageToClient(0, "late", nullptr);
  };
  end.endCameraSession = [](bool) { s_writtenAtCameraEnd = s_pipes->Written().size(); };
  server_.SetOrderlyEnd(end);
  server_.SetMessageWaitingSignal(&pipes);
  pipes.Deliver(Encode(5, "shutdown", nullptr));
  EXPECT_EQ(Serve(pipes), PipeServerEnd::kClosed);
  server_.SetOrderlyEnd(OrderlyEnd{});

  const std::vector<std::string> expected = {Encode(0, "cameraSettingsChanged", nullptr),
                                             Encode(0, "fileDownloadComplete", nullptr),
                                             Encode(5, "shutdownComplete", nullptr)};
  EXPECT_EQ(pipes.Written(), expected);
  EXPECT_EQ(s_acknowledged, 1);
  // Two means that both queued messages were out when the camera session ended, and
  // "shutdownComplete" was not yet.
  EXPECT_EQ(s_writtenAtCameraEnd, 2u);
}

// The action of a message runs only once it is written whole.
TEST_F(PipeServerTest, AfterWrittenRunsOnlyAfterACompleteWrite) {
  // Atomic because the action runs on the pipe thread while the test thread reads the count.
  static std::atomic<int> s_runs;
  // The first limit lets the message through whole; the second cuts it, as the type's text alone
  // is 20 characters.
  for (const size_t limit : {SIZE_MAX, size_t{10}}) {
    SCOPED_TRACE(limit);
    s_runs = 0;
    FakePipes pipes;
    pipes.writeLimit = limit;
    server_.SetMessageWaitingSignal(&pipes);
    std::thread server([&] { EXPECT_EQ(Serve(pipes), PipeServerEnd::kClosed); });
    testing::internal::CaptureStdout();
    server_.SendMessageToClientThen(0, "fileDownloadComplete", nullptr, [] { ++s_runs; });
    // Messages are written one at a time, and an action runs before the next message is taken.
    // Once the barrier has been written, the first message's action has either run or never will,
    // so the count can be checked without a delay. A short write does not end serving, so the
    // barrier goes out in both cases.
    server_.SendMessageToClient(1, "barrier", nullptr);
    pipes.WaitForWritten(2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s_runs.load(), limit == SIZE_MAX ? 1 : 0);
    pipes.Break();
    server.join();
  }
}

TEST_F(PipeServerTest, EndsWithoutServingWhenThePipesAreNotThere) {
  struct Case {
    PipeCreateResult create;
    bool connects;
    PipeServerEnd end;
  } cases[] = {
      {PipeCreateResult::kFailed, true, PipeServerEnd::kNotCreated},
      {PipeCreateResult::kAnotherInstance, true, PipeServerEnd::kAnotherInstance},
      {PipeCreateResult::kCreated, false, PipeServerEnd::kConnectFailed},
  };
  // One server can take all three rows because these ends return before the serving state changes
  // and before any read is started.
  for (const Case& c : cases) {
    FakePipes pipes;
    pipes.createResult = c.create;
    pipes.connects = c.connects;
    EXPECT_EQ(Serve(pipes), c.end);
    EXPECT_TRUE(pipes.Written().empty());
  }
}

// The type must be a string that matches exactly: a number, a different case or a trailing space
// leaves serving to go on.
TEST(DispatchTest, IgnoresWhatIsNotACommand) {
  AgLuaTENil nil;
  AgLuaTENumber number(1);
  AgLuaTEString miscased("Shutdown");
  AgLuaTEString longer("shutdown ");
  AgLuaTEString shutdown("shutdown");
  EXPECT_EQ(HandleRemoteCommunicationMessage(nullptr, 1, &number, &nil), ServerMessageContinue);
  EXPECT_EQ(HandleRemoteCommunicationMessage(nullptr, 1, &miscased, &nil), ServerMessageContinue);
  EXPECT_EQ(HandleRemoteCommunicationMessage(nullptr, 1, &longer, &nil), ServerMessageContinue);
  EXPECT_EQ(HandleRemoteCommunicationMessage(nullptr, 1, &shutdown, &nil), ServerMessageShutdown);
}

}  // namespace
