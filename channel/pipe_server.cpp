// The pipe thread's service loop and the outgoing queue. Any thread queues
// through SendMessageToClient; only the pipe thread takes from the queue
// and touches the pipes.
#include "channel/pipe_server.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <string>

#include "base/mutex.h"
#include "channel/channel.h"

namespace {

enum ServingState : int { kNotServing = 0, kServing = 1, kEndRequested = 2, kServed = 3 };

struct OutgoingQueue {
  base::Mutex _queuedMessagesLock;
  std::deque<std::unique_ptr<CRCMessage>> _queuedMessages GUARDED_BY(_queuedMessagesLock);
  // The transport whose Wake stands in for the wake-up semaphore; set before
  // the pipe thread starts.
  std::atomic<platform::PluginPipes*> m_messageWaitingSignal{nullptr};
  // kNotServing until the plug-in is connected; an end request is taken
  // only while serving, so exactly one thread ends the service in order.
  std::atomic<int> m_ServingState{kNotServing};
  std::atomic<void (*)(bool)> m_FinishImage{nullptr};
  std::atomic<void (*)(bool)> m_EndCameraSession{nullptr};
};

// Never destroyed: any thread may still queue while the process exits.
OutgoingQueue& Queue() {
  static OutgoingQueue* queue = new OutgoingQueue();
  return *queue;
}

constexpr uint32_t kServiceWaitMs = 1000;
// Each one supersedes the one before, so a queued one that a newer one
// joins is dropped: a plug-in that reads slowly gets the latest settings,
// not a backlog of them.
constexpr char kSettingsNotification[] = "cameraSettingsChanged";

bool IsSettingsNotification(const CRCMessage& message) {
  return message.messageType != nullptr &&
         static_cast<std::string>(*message.messageType) == kSettingsNotification;
}

bool QueueHoldsMessage() {
  OutgoingQueue& queue = Queue();
  base::MutexLock lock(&queue._queuedMessagesLock);
  return !queue._queuedMessages.empty();
}

std::unique_ptr<CRCMessage> TakeQueuedMessage() {
  OutgoingQueue& queue = Queue();
  base::MutexLock lock(&queue._queuedMessagesLock);
  if (queue._queuedMessages.empty()) return nullptr;
  std::unique_ptr<CRCMessage> message = std::move(queue._queuedMessages.front());
  queue._queuedMessages.pop_front();
  return message;
}

void RunHook(const std::atomic<void (*)(bool)>& hook, bool hostGone) {
  if (void (*run)(bool) = hook.load()) run(hostGone);
}

// Writes one queued message; its afterWritten runs once it is written whole.
void WriteQueued(const CRCMessage& message, platform::PluginPipes& pipes) {
  if (SendMessageToClientImp(message, pipes) && message.afterWritten != nullptr) {
    message.afterWritten();
  }
}

// The end of serving: the messages that must arrive (those with an
// afterWritten action, and in order everything queued before them) are
// written; what is queued after them is dropped.
void WriteMessagesThatMustArrive(platform::PluginPipes& pipes) {
  std::deque<std::unique_ptr<CRCMessage>> taken;
  {
    OutgoingQueue& queue = Queue();
    base::MutexLock lock(&queue._queuedMessagesLock);
    taken.swap(queue._queuedMessages);
  }
  size_t end = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i]->afterWritten != nullptr) end = i + 1;
  }
  for (size_t i = 0; i < end; ++i) WriteQueued(*taken[i], pipes);
}

// Decodes one incoming message in place and dispatches it. True when the
// plug-in asked to shut down; *messageId then names the request.
bool DispatchIncoming(const char* bytes, uint32_t size, int32_t* messageId) {
  std::unique_ptr<AgLuaTE> messageType;
  std::unique_ptr<AgLuaTE> messageData;
  if (!DecodeMessage(bytes, size, messageId, &messageType, &messageData)) return false;
  return HandleRemoteCommunicationMessage(*messageId, messageType.get(), messageData.get()) ==
         ServerMessageShutdown;
}

}  // namespace

CRCMessage::CRCMessage(int32_t messageId, const AgLuaTE* messageType, const AgLuaTE* messageData)
    : messageId(messageId),
      messageType(messageType != nullptr ? messageType->copy() : nullptr),
      messageData(messageData != nullptr ? messageData->copy() : nullptr) {}

CRCMessage::~CRCMessage() {
  delete messageType;
  delete messageData;
}

void SendMessageToClient(int32_t messageId, const char* messageType, const AgLuaTE* messageData) {
  SendMessageToClientThen(messageId, messageType, messageData, nullptr);
}

void SendMessageToClientThen(int32_t messageId, const char* messageType, const AgLuaTE* messageData,
                             void (*afterWritten)()) {
  AgLuaTEString type(messageType != nullptr ? messageType : "");
  auto message = std::make_unique<CRCMessage>(messageId, &type, messageData);
  message->afterWritten = afterWritten;
  const bool supersedes = IsSettingsNotification(*message);
  OutgoingQueue& queue = Queue();
  {
    base::MutexLock lock(&queue._queuedMessagesLock);
    if (supersedes) {
      std::erase_if(queue._queuedMessages, [](const std::unique_ptr<CRCMessage>& queued) {
        return queued->afterWritten == nullptr && IsSettingsNotification(*queued);
      });
    }
    queue._queuedMessages.push_back(std::move(message));
  }
  if (platform::PluginPipes* signal = queue.m_messageWaitingSignal.load()) signal->Wake();
}

bool SendMessageToClientImp(const CRCMessage& message, platform::PluginPipes& outputPipe) {
  if (message.messageType == nullptr) return false;

  std::string encoded;
  if (!EncodeMessage(message.messageId, *message.messageType, message.messageData, &encoded)) {
    return false;
  }

  if (encoded.size() > platform::kMaxPluginMessageBytes) {
    std::printf("Message (%s) to server was too large at %ld bytes. Max size is %ld bytes.\n",
                static_cast<std::string>(*message.messageType).c_str(),
                static_cast<long>(encoded.size()),
                static_cast<long>(platform::kMaxPluginMessageBytes));
    std::fflush(stdout);
    return false;
  }

  const uint32_t size = static_cast<uint32_t>(encoded.size());
  uint32_t written = 0;
  if (!outputPipe.Write(encoded.data(), size, &written) || written != size) {
    std::printf("Writing to server failed. Wrote %d bytes out of %d.\n", static_cast<int>(written),
                static_cast<int>(size));
    std::fflush(stdout);
    return false;
  }
  return true;
}

PipeServerEnd ServePluginPipes(platform::PluginPipes& pipes) {
  switch (pipes.Create()) {
    case platform::PipeCreateResult::kCreated:
      break;
    case platform::PipeCreateResult::kFailed:
      return PipeServerEnd::kNotCreated;
    case platform::PipeCreateResult::kAnotherInstance:
      return PipeServerEnd::kAnotherInstance;
  }
  if (!pipes.WaitForConnection()) return PipeServerEnd::kConnectFailed;

  OutgoingQueue& queue = Queue();
  queue.m_ServingState = kServing;
  PipeServerEnd end = PipeServerEnd::kClosed;
  bool hostGone = true;
  int32_t shutdownId = 0;
  bool shutdown = false;
  pipes.StartNextRead();
  for (;;) {
    if (queue.m_ServingState.load() == kEndRequested) {
      end = PipeServerEnd::kEndRequested;
      hostGone = false;
      break;
    }
    bool justRead = false;
    // While the output is backlogged the queue keeps what waits (as values,
    // the settings superseded) and the pipes read no input.
    if (pipes.OutputBacklogged() || !QueueHoldsMessage()) {
      const char* bytes = nullptr;
      uint32_t size = 0;
      platform::PipeWaitResult result = pipes.Wait(kServiceWaitMs, &bytes, &size);
      if (result == platform::PipeWaitResult::kBroken) break;
      if (result == platform::PipeWaitResult::kReadError) continue;
      if (result == platform::PipeWaitResult::kMessage) {
        if (size > 0 && DispatchIncoming(bytes, size, &shutdownId)) {
          shutdown = true;
          hostGone = false;
          break;
        }
        pipes.StartNextRead();
        justRead = true;
      }
    }
    if (!justRead && pipes.ProbeBroken()) break;

    if (pipes.OutputBacklogged()) continue;
    if (std::unique_ptr<CRCMessage> message = TakeQueuedMessage()) WriteQueued(*message, pipes);
  }
  // Asked for as the loop ended otherwise: the requester waits for this end.
  if (queue.m_ServingState.exchange(kServed) == kEndRequested) end = PipeServerEnd::kEndRequested;
  RunHook(queue.m_FinishImage, hostGone);
  if (!hostGone) WriteMessagesThatMustArrive(pipes);
  RunHook(queue.m_EndCameraSession, hostGone);
  if (shutdown) {
    // The completion comes last; what is still queued is lost.
    AgLuaTEString type("shutdownComplete");
    AgLuaTENil nil;
    SendMessageToClientImp(CRCMessage(shutdownId, &type, &nil), pipes);
  }
  pipes.Close();
  return end;
}

void SetOrderlyEnd(OrderlyEnd end) {
  Queue().m_FinishImage.store(end.finishImage);
  Queue().m_EndCameraSession.store(end.endCameraSession);
}

bool RequestPipeServerEnd() {
  OutgoingQueue& queue = Queue();
  int serving = kServing;
  if (!queue.m_ServingState.compare_exchange_strong(serving, kEndRequested)) return false;
  if (platform::PluginPipes* signal = queue.m_messageWaitingSignal.load()) signal->Wake();
  return true;
}

void SetMessageWaitingSignal(platform::PluginPipes* pipes) {
  Queue().m_messageWaitingSignal.store(pipes);
}

namespace channel_testing {

void DropQueuedMessages() {
  OutgoingQueue& queue = Queue();
  base::MutexLock lock(&queue._queuedMessagesLock);
  queue._queuedMessages.clear();
}

}  // namespace channel_testing
