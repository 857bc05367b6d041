// Requests and their outcomes by id, the routing and bounded queueing of
// what the service sends, over the platform's Channel.
#include "tether_kelvor/client.h"

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "tools/kelvor_client/channel.h"

namespace tether_kelvor {
namespace {

using detail::Clock;
using detail::DeadlineIn;

// The command whose answer, queued behind another request, tells that the
// other got none: it always replies and changes nothing.
constexpr char kProbeCommand[] = "getDeviceInfo";
// Messages one Poll hands on before it lets the caller's loop run again.
constexpr int kPollBatch = 256;
// Ids whose late replies are dropped on arrival (forgotten requests).
constexpr size_t kMaxDiscardedIds = 256;

// Why the service sends nothing back to command, as docs/protocol.md says.
std::string NoReplyReason(const std::string& command) {
  if (command == "listDevices") {
    return "no reply to listDevices: the service lists a camera only when exactly one supported "
           "camera is attached";
  }
  if (command == "connectDevice") {
    return "no reply to connectDevice: the camera session did not start (no camera listed, the "
           "camera cannot be opened, or its firmware is too old)";
  }
  return "no reply to " + command + ": the service does not answer it";
}

// A request without a callback stays here with its outcome until WaitForReply or Forget removes
// it; one with a callback is removed just before the callback runs.
struct Pending {
  std::string command;
  int32_t probe = 0;
  Client::ReplyCallback onReply;
  bool done = false;
  Result result = Result::kTimeout;
  Message reply;
};

// Messages read but not yet taken, bounded in count and bytes; the oldest
// give way.
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t maxCount) : maxCount_(maxCount) {}

  // Returns how many older messages were dropped to make room.
  uint64_t Push(Message message, size_t bytes) {
    uint64_t dropped = 0;
    // Drops from the front until the new message fits. If the byte limit were 100 and the queue
    // held 40 and 50, adding 30 would drop the 40 and leave 80. A message over the limit on its
    // own empties the queue and is still taken.
    while (!items_.empty() && (items_.size() >= maxCount_ || bytes_ + bytes > kMaxQueuedBytes)) {
      Pop(items_.begin());
      ++dropped;
    }
    bytes_ += bytes;
    items_.push_back({std::move(message), bytes});
    return dropped;
  }

  // Takes the first message that match accepts.
  template <typename Match>
  bool Take(Match match, Message* out) {
    // Searches from the oldest, so the messages passed over keep their order. When none matches,
    // *out is left as it was.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!match(it->message)) continue;
      *out = std::move(it->message);
      Pop(it);
      return true;
    }
    return false;
  }

  void Clear() {
    items_.clear();
    bytes_ = 0;
  }

 private:
  struct Item {
    Message message;
    size_t bytes;
  };
  void Pop(const std::deque<Item>::iterator& it) {
    // The size has to be subtracted first, as erase invalidates the iterator.
    bytes_ -= it->bytes;
    items_.erase(it);
  }

  const size_t maxCount_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
};

}  // namespace

struct Client::Impl {
  // A wait for one notification by name (WaitForNotification).
  struct Catch {
    // Both pointers lead to WaitForNotification's arguments, so a Catch is valid only while that
    // call runs.
    const std::string* name;
    Message* into;
    bool caught;
  };

  std::unique_ptr<detail::Channel> channel = detail::Channel::Create();
  // Set to the failure that ended a connection, so that later calls repeat kClosed, for example,
  // until Close or Connect sets it back to kError.
  Result broken = Result::kError;  // what calls return while not connected
  int32_t nextId = 1;
  std::map<int32_t, Pending> pending;  // requests by id
  // An entry lives until the probe is answered or its request is forgotten, so its presence means
  // that the probe's answer is still due.
  std::map<int32_t, int32_t> probes;   // probe id -> request id
  std::deque<int32_t> discard;         // ids whose replies nobody wants
  BoundedQueue notifications{kMaxQueuedNotifications};
  BoundedQueue replies{kMaxQueuedReplies};  // to Send's ids, not yet waited for
  NotificationCallback onNotification;
  Catch* catcher = nullptr;
  // Above zero while a user callback runs; Run and Poll refuse to start then.
  int callbackDepth = 0;
  uint64_t droppedNotifications = 0;
  uint64_t droppedReplies = 0;
  uint64_t droppedMessages = 0;
  std::string lastError;

  Result Fail(Result result, std::string why) {
    lastError = std::move(why);
    return result;
  }

  // Drops open requests without calling their callbacks. The id counter, the drop counters and
  // lastError carry over to the next connection.
  void Reset() {
    channel->Close();
    pending.clear();
    probes.clear();
    discard.clear();
    notifications.Clear();
    replies.Clear();
  }

  // The channel failed: the connection is over, and every call says so.
  Result Broken(Result result, const std::string& why) {
    Reset();
    broken = result;
    return Fail(result, why);
  }

  // Starts again at 1 after INT32_MAX, which avoids signed overflow and never yields 0, the value
  // RequestAsync returns for failure. Ids of open requests and unanswered probes are passed over.
  int32_t NextId() {
    int32_t id;
    do {
      id = nextId;
      nextId = nextId == INT32_MAX ? 1 : nextId + 1;
    } while (pending.count(id) != 0 || probes.count(id) != 0);
    return id;
  }

  void Discard(int32_t id) {
    // With the list full, the oldest id gives way; a late reply to it would then be queued in
    // replies like one to a Send.
    if (discard.size() >= kMaxDiscardedIds) discard.pop_front();
    discard.push_back(id);
  }

  bool TakeDiscarded(int32_t id) {
    for (auto it = discard.begin(); it != discard.end(); ++it) {
      if (*it != id) continue;
      // One entry absorbs one reply.
      discard.erase(it);
      return true;
    }
    return false;
  }

  Result SendAll(const std::vector<std::string>& messages, Clock::time_point deadline) {
    if (!channel->IsOpen()) return Fail(broken, "not connected");
    std::string error;
    const Result sent = channel->Send(messages, deadline, &error);
    // Only these two results end the connection. A timeout leaves it open, since the channel took
    // none of the new messages.
    if (sent == Result::kClosed || sent == Result::kError) return Broken(sent, error);
    if (sent != Result::kOk) return Fail(sent, error);
    return sent;
  }

  Result Encode(int32_t id, const std::string& command, const Value& data, std::string* bytes) {
    if (!EncodeMessage(id, command, data, bytes)) return Fail(Result::kError, "out of memory");
    if (bytes->size() > kMaxMessageBytes) {
      return Fail(Result::kError, command + " is " + std::to_string(bytes->size()) +
                                      " bytes, more than a message may hold");
    }
    return Result::kOk;
  }

  // Sends command with the probe behind it; *id receives the request's id.
  Result SendRequest(const std::string& command, const Value& data, ReplyCallback onReply,
                     Clock::time_point deadline, int32_t* id) {
    if (pending.size() >= kMaxPendingRequests) {
      return Fail(Result::kError, "too many requests waiting for their outcome");
    }
    // Neither id is registered yet, but they differ because NextId moves the counter on with each
    // call.
    const int32_t requestId = NextId();
    const int32_t probe = NextId();
    std::vector<std::string> messages(2);
    Result sent = Encode(requestId, command, data, &messages[0]);
    if (sent == Result::kOk) sent = Encode(probe, kProbeCommand, Value(), &messages[1]);
    // Both messages go in one Send, so the probe follows its request directly; both are encoded by
    // then, so an encoding failure sends neither.
    if (sent == Result::kOk) sent = SendAll(messages, deadline);
    // On failure nothing is registered, and onReply is dropped without being called.
    if (sent != Result::kOk) return sent;
    *id = requestId;
    // Registering after sending misses no reply, because replies are routed only from Step.
    Pending& request = pending[requestId];
    request.command = command;
    request.probe = probe;
    request.onReply = std::move(onReply);
    probes[probe] = requestId;
    return Result::kOk;
  }

  void Complete(std::map<int32_t, Pending>::iterator it, Result result, Message reply) {
    // Without a callback the outcome is stored for WaitForReply, and the entry stays in pending.
    if (!it->second.onReply) {
      it->second.done = true;
      it->second.result = result;
      it->second.reply = std::move(reply);
      return;
    }
    // The callback is moved out and the entry removed before the call, because the callback may
    // itself send or forget requests and so change the map. Forget also notes an unanswered probe,
    // whose answer is then dropped on arrival.
    ReplyCallback onReply = std::move(it->second.onReply);
    Forget(it->first);
    ++callbackDepth;
    onReply(result, reply);
    --callbackDepth;
  }

  void Forget(int32_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    // Whatever may still be answered goes on the discard list. Request 5 with probe 6, forgotten
    // before any answer, notes both; forgotten after 5's reply was stored, it notes only 6. The
    // callback is not called, and an unknown id is ignored.
    if (!it->second.done) Discard(id);
    if (probes.erase(it->second.probe) != 0) Discard(it->second.probe);
    pending.erase(it);
  }

  void RouteReply(Message message, size_t bytes) {
    // Relies on the service answering in order. For request 1 with probe 2, a reply to 1 followed
    // by one to 2 gives kOk and the second is dropped; a reply to 2 while 1 is still open means
    // that 1 got none.
    if (auto probe = probes.find(message.id); probe != probes.end()) {
      auto request = pending.find(probe->second);
      // Erased before Complete, so that the Forget inside it does not put an already answered
      // probe on the discard list.
      probes.erase(probe);
      if (request != pending.end() && !request->second.done) {
        Complete(request, Result::kNoReply, Message());
      }
      return;
    }
    if (auto request = pending.find(message.id); request != pending.end()) {
      // A further reply to a request already done is dropped here.
      if (!request->second.done) Complete(request, Result::kOk, std::move(message));
      return;
    }
    if (TakeDiscarded(message.id)) return;
    // What is left belongs to no request or probe known here, such as the reply to a Send. The
    // count added is of older replies pushed out, not of this one.
    droppedReplies += replies.Push(std::move(message), bytes);
  }

  void Route(Message message, size_t bytes) {
    if (message.IsReply()) return RouteReply(std::move(message), bytes);
    // An empty name matches any notification, and the caught flag lets only the first match go to
    // the waiter.
    const bool wanted = catcher != nullptr && !catcher->caught &&
                        (catcher->name->empty() || *catcher->name == message.type);
    if (onNotification) {
      ++callbackDepth;
      onNotification(message);
      --callbackDepth;
    }
    if (wanted) {
      *catcher->into = std::move(message);
      catcher->caught = true;
    } else if (!onNotification) {
      // Queued only when there is neither a callback nor a matching wait; a callback and a wait
      // can both get the same message.
      droppedNotifications += notifications.Push(std::move(message), bytes);
    }
  }

  // Sends what is held and hands on one message: kOk when one was handled,
  // kTimeout when none was there.
  Result Step() {
    if (!channel->IsOpen()) return Fail(broken, "not connected");
    std::string error;
    // Flushing on each step is what moves held messages on while the caller only waits or polls.
    Result got = channel->Flush(&error);
    std::string bytes;
    uint64_t skipped = 0;
    for (;;) {
      if (got == Result::kOk) got = channel->Receive(&bytes, &skipped, &error);
      droppedMessages += skipped;
      // Receive adds to skipped, so without the reset the next pass would count the same messages
      // again.
      skipped = 0;
      if (got != Result::kOk) break;
      Message message;
      if (DecodeMessage(bytes.data(), bytes.size(), &message)) {
        Route(std::move(message), bytes.size());
        return Result::kOk;
      }
      // An undecodable message is counted and passed over without ending the connection; the loop
      // goes straight on to the next.
      ++droppedMessages;
    }
    if (got == Result::kClosed || got == Result::kError) return Broken(got, error);
    return got;
  }

  // Handles what arrives until done() or deadline; the loop under every
  // wait. Checks the deadline after each message, so that a stream of
  // other messages cannot hold it up.
  template <typename Done>
  Result Run(Clock::time_point deadline, Done done) {
    if (callbackDepth > 0) return Fail(Result::kError, "a callback cannot wait on its client");
    for (bool last = false;;) {
      // Asked before anything else, so an outcome already there is returned even with the deadline
      // past, and a pending wake-up is left for the next wait.
      if (done()) return Result::kOk;
      if (channel->TakeWake()) return Fail(Result::kWoken, "woken");
      const Result step = Step();
      if (step == Result::kOk) {
        if (!done() && Clock::now() >= deadline) return Fail(Result::kTimeout, "timed out");
        continue;
      }
      if (step != Result::kTimeout) return step;
      // Allows one more look after the deadline. With a time-out of 0, the first Step finds
      // nothing, last becomes true, Wait looks once, and a second Step either handles a message or
      // ends here.
      if (last) return Fail(Result::kTimeout, "timed out");
      last = Clock::now() >= deadline;
      // Past the deadline this only looks, and takes a stale wake-up signal.
      if (channel->Wait(deadline) == Result::kWoken) return Fail(Result::kWoken, "woken");
    }
  }
};

const char* ResultName(Result result) {
  switch (result) {
    case Result::kOk:
      return "ok";
    case Result::kTimeout:
      return "timed out";
    case Result::kNoReply:
      return "no reply";
    case Result::kClosed:
      return "service closed the connection";
    case Result::kError:
      return "channel error";
    case Result::kWoken:
      return "woken";
  }
  return "unknown";
}

Client::Client() : impl_(new Impl) {}
Client::~Client() { Close(); }

Result Client::Connect(const std::string& location, int timeoutMs, std::string* error) {
  // Connecting drops the old connection with its requests and queued messages, even if the new one
  // then fails.
  Close();
  std::string where = location;
  std::string why;
  if (where.empty()) where = DefaultLocation(&why);
  Result opened = Result::kError;
  // When no default location can be found, opened stays kError and why is left as DefaultLocation
  // set it.
  if (!where.empty()) opened = impl_->channel->Open(where, DeadlineIn(timeoutMs), &why);
  if (opened != Result::kOk) impl_->Fail(opened, why);
  if (error != nullptr) *error = why;
  return opened;
}

void Client::Close() {
  impl_->Reset();
  // Reset leaves broken alone, so an earlier kClosed would otherwise still be reported after a
  // deliberate close.
  impl_->broken = Result::kError;
}

bool Client::connected() const { return impl_->channel->IsOpen(); }

Result Client::Send(const std::string& command, const Value& data, int timeoutMs, int32_t* id) {
  const int32_t messageId = impl_->NextId();
  std::vector<std::string> messages(1);
  Result sent = impl_->Encode(messageId, command, data, &messages[0]);
  // No probe goes along, so a command sent this way never ends in kNoReply.
  if (sent == Result::kOk) sent = impl_->SendAll(messages, DeadlineIn(timeoutMs));
  if (sent == Result::kOk && id != nullptr) *id = messageId;
  return sent;
}

int32_t Client::RequestAsync(const std::string& command, const Value& data, ReplyCallback onReply) {
  int32_t id = 0;
  // The deadline is already now, so this does not wait for earlier messages to be written; if some
  // are still held, it fails. It then returns 0, the callback is never called, and LastError has
  // the reason.
  impl_->SendRequest(command, data, std::move(onReply), Clock::now(), &id);
  return id;
}

Result Client::WaitForReply(int32_t id, int timeoutMs, Message* reply) {
  const Clock::time_point deadline = DeadlineIn(timeoutMs);
  auto& pending = impl_->pending;
  if (pending.count(id) == 0) {
    // A reply to a Send's id, queued or still to come.
    auto match = [id](const Message& m) { return m.id == id; };
    Message found;
    const Result got = impl_->Run(deadline, [&] { return impl_->replies.Take(match, &found); });
    if (got == Result::kOk) *reply = std::move(found);
    return got;
  }
  if (pending[id].onReply) return impl_->Fail(Result::kError, "its outcome goes to a callback");
  const Result got = impl_->Run(deadline, [&] {
    auto it = pending.find(id);
    // A missing entry also ends the wait, since a callback run meanwhile may have forgotten the
    // request.
    return it == pending.end() || it->second.done;
  });
  // After a timeout or a wake-up the request stays in pending, so the caller can wait for the same
  // id again.
  if (got != Result::kOk) return got;
  auto it = pending.find(id);
  if (it == pending.end()) return impl_->Fail(Result::kError, "the request was forgotten");
  const Result result = it->second.result;
  // The outcome is taken out before Forget erases the entry that holds it; a second wait for this
  // id finds no request.
  if (result == Result::kOk) *reply = std::move(it->second.reply);
  if (result == Result::kNoReply) impl_->Fail(result, NoReplyReason(it->second.command));
  impl_->Forget(id);
  return result;
}

void Client::Forget(int32_t id) { impl_->Forget(id); }

Result Client::Request(const std::string& command, const Value& data, int timeoutMs,
                       Message* reply) {
  const Clock::time_point deadline = DeadlineIn(timeoutMs);
  int32_t id = 0;
  const Result sent = impl_->SendRequest(command, data, {}, deadline, &id);
  if (sent != Result::kOk) return sent;
  // Waits only for what sending left of the time. Of 1000 ms with 300 spent on sending, about 700
  // remain.
  const Result got = WaitForReply(id, detail::MillisecondsUntil(deadline), reply);
  // The caller never learns the id, so nobody could collect the outcome later; forgetting it also
  // has its late replies dropped.
  if (got == Result::kTimeout || got == Result::kWoken) Forget(id);
  return got;
}

void Client::SetNotificationCallback(NotificationCallback callback) {
  // Notifications queued before this stay queued for WaitForNotification and are not handed to the
  // new callback. An empty callback brings queueing back.
  impl_->onNotification = std::move(callback);
}

Result Client::WaitForNotification(const std::string& name, int timeoutMs, Message* notification) {
  auto match = [&name](const Message& m) { return name.empty() || m.type == name; };
  // Looks in the queue first, so notifications that came during other waits are found without
  // reading the channel.
  if (impl_->notifications.Take(match, notification)) return Result::kOk;
  Impl::Catch wait{&name, notification, false};
  impl_->catcher = &wait;
  const Result got = impl_->Run(DeadlineIn(timeoutMs), [&wait] { return wait.caught; });
  // Cleared whatever the result, because wait lives on this stack frame and Route would otherwise
  // write through a dangling pointer.
  impl_->catcher = nullptr;
  return got;
}

Result Client::Poll(int timeoutMs) {
  if (impl_->callbackDepth > 0) return impl_->Fail(Result::kError, "a callback cannot poll");
  const Clock::time_point deadline = DeadlineIn(timeoutMs);
  int handled = 0;
  for (bool last = false;;) {
    // Checked before each message, so a wake-up ends even a batch that has already handled some.
    if (impl_->channel->TakeWake()) return impl_->Fail(Result::kWoken, "woken");
    const Result step = impl_->Step();
    if (step == Result::kOk) {
      // The batch size, not the deadline, bounds a busy stream: after 256 messages Poll returns
      // even if more are waiting.
      if (++handled < kPollBatch) continue;
      // More may be buffered where the descriptor cannot show it.
      impl_->channel->SignalReady();
      return Result::kOk;
    }
    if (step != Result::kTimeout) return step;
    // Returns as soon as the channel runs dry after at least one message; only a Poll that handled
    // nothing goes on to wait.
    if (handled > 0) return Result::kOk;
    if (last) return impl_->Fail(Result::kTimeout, "timed out");
    last = Clock::now() >= deadline;
    if (impl_->channel->Wait(deadline) == Result::kWoken) {
      return impl_->Fail(Result::kWoken, "woken");
    }
  }
}

int Client::NativeHandle() const { return impl_->channel->NativeHandle(); }
// Touches only the channel, none of Impl's maps and queues, which have no lock.
void Client::Wakeup() { impl_->channel->Wake(); }
// The three counters run over the client's whole life; neither Close nor Connect sets them back.
uint64_t Client::DroppedNotifications() const { return impl_->droppedNotifications; }
uint64_t Client::DroppedReplies() const { return impl_->droppedReplies; }
uint64_t Client::DroppedMessages() const { return impl_->droppedMessages; }
const std::string& Client::LastError() const { return impl_->lastError; }

}  // namespace tether_kelvor
