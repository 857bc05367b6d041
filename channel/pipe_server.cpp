// The pipe thread's service loop and the outgoing queue.
#include "channel/pipe_server.h"

#include <cstdio>
#include <string>
#include <utility>

namespace {

enum ServingState : int { kNotServing = 0, kServing = 1, kEndRequested = 2, kServed = 3 };

constexpr uint32_t kServiceWaitMs = 1000;
// Each one supersedes the one before, so a queued one that a newer one
// joins is dropped: a plug-in that reads slowly gets the latest settings,
// not a backlog of them.
constexpr char kSettingsNotification[] = "cameraSettingsChanged";

bool IsSettingsNotification(const CRCMessage& message) {
  return message.messageType != nullptr &&
         static_cast<std::string>(*message.messageType) == kSettingsNotification;
}

void RunHook(const std::function<void(bool)>& hook, bool hostGone) {
  if (hook) hook(hostGone);
}

// Writes one queued message; its afterWritten runs once it is written whole.
void WriteQueued(const CRCMessage& message, platform::PluginPipes& pipes) {
  if (SendMessageToClientImp(message, pipes) && message.afterWritten) {
    message.afterWritten();
  }
}

// Decodes one incoming message in place and dispatches it. True when the
// plug-in asked to shut down; *messageId then names the request.
bool DispatchIncoming(const CommandHandler& handleCommand, const char* bytes, uint32_t size,
                      int32_t* messageId) {
  std::unique_ptr<AgLuaTE> messageType;
  std::unique_ptr<AgLuaTE> messageData;
  if (!DecodeMessage(bytes, size, messageId, &messageType, &messageData)) return false;
  return handleCommand(*messageId, messageType.get(), messageData.get()) == ServerMessageShutdown;
}

}  // namespace

PipeServer::PipeServer() : m_ServingState(kNotServing) {}

PipeServer::~PipeServer() = default;

bool PipeServer::QueueHoldsMessage() {
  base::MutexLock lock(&_queuedMessagesLock);
  return !_queuedMessages.empty();
}

std::unique_ptr<CRCMessage> PipeServer::TakeQueuedMessage() {
  base::MutexLock lock(&_queuedMessagesLock);
  if (_queuedMessages.empty()) return nullptr;
  std::unique_ptr<CRCMessage> message = std::move(_queuedMessages.front());
  _queuedMessages.pop_front();
  return message;
}

// The end of serving: the messages that must arrive (those with an
// afterWritten action, and in order everything queued before them) are
// written; what is queued after them is dropped.
void PipeServer::WriteMessagesThatMustArrive(platform::PluginPipes& pipes) {
  std::deque<std::unique_ptr<CRCMessage>> taken;
  {
    base::MutexLock lock(&_queuedMessagesLock);
    taken.swap(_queuedMessages);
  }
  size_t end = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i]->afterWritten) end = i + 1;
  }
  for (size_t i = 0; i < end; ++i) WriteQueued(*taken[i], pipes);
}

void PipeServer::Wake() {
  if (platform::PluginPipes* signal = m_messageWaitingSignal.load()) signal->Wake();
}

CRCMessage::CRCMessage(int32_t messageId, const AgLuaTE* messageType, const AgLuaTE* messageData)
    : messageId(messageId),
      messageType(messageType != nullptr ? messageType->copy() : nullptr),
      messageData(messageData != nullptr ? messageData->copy() : nullptr) {}

CRCMessage::~CRCMessage() {
  delete messageType;
  delete messageData;
}

void PipeServer::SendMessageToClient(int32_t messageId, const char* messageType,
                                     const AgLuaTE* messageData) {
  SendMessageToClientThen(messageId, messageType, messageData, nullptr);
}

void PipeServer::SendMessageToClientThen(int32_t messageId, const char* messageType,
                                         const AgLuaTE* messageData,
                                         std::function<void()> afterWritten) {
  AgLuaTEString type(messageType != nullptr ? messageType : "");
  auto message = std::make_unique<CRCMessage>(messageId, &type, messageData);
  message->afterWritten = std::move(afterWritten);
  const bool supersedes = IsSettingsNotification(*message);
  {
    base::MutexLock lock(&_queuedMessagesLock);
    if (supersedes) {
      std::erase_if(_queuedMessages, [](const std::unique_ptr<CRCMessage>& queued) {
        return !queued->afterWritten && IsSettingsNotification(*queued);
      });
    }
    _queuedMessages.push_back(std::move(message));
  }
  Wake();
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

PipeServerEnd PipeServer::ServePluginPipes(platform::PluginPipes& pipes,
                                           const CommandHandler& handleCommand) {
  switch (pipes.Create()) {
    case platform::PipeCreateResult::kCreated:
      break;
    case platform::PipeCreateResult::kFailed:
      return PipeServerEnd::kNotCreated;
    case platform::PipeCreateResult::kAnotherInstance:
      return PipeServerEnd::kAnotherInstance;
  }
  if (!pipes.WaitForConnection()) return PipeServerEnd::kConnectFailed;

  m_ServingState = kServing;
  PipeServerEnd end = PipeServerEnd::kClosed;
  bool hostGone = true;
  int32_t shutdownId = 0;
  bool shutdown = false;
  pipes.StartNextRead();
  for (;;) {
    if (m_ServingState.load() == kEndRequested) {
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
        if (size > 0 && DispatchIncoming(handleCommand, bytes, size, &shutdownId)) {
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
  if (m_ServingState.exchange(kServed) == kEndRequested) end = PipeServerEnd::kEndRequested;
  RunHook(m_OrderlyEnd.finishImage, hostGone);
  if (!hostGone) WriteMessagesThatMustArrive(pipes);
  RunHook(m_OrderlyEnd.endCameraSession, hostGone);
  if (shutdown) {
    // The completion comes last; what is still queued is lost.
    AgLuaTEString type("shutdownComplete");
    AgLuaTENil nil;
    SendMessageToClientImp(CRCMessage(shutdownId, &type, &nil), pipes);
  }
  pipes.Close();
  return end;
}

void PipeServer::SetOrderlyEnd(OrderlyEnd end) { m_OrderlyEnd = std::move(end); }

bool PipeServer::RequestPipeServerEnd() {
  int serving = kServing;
  if (!m_ServingState.compare_exchange_strong(serving, kEndRequested)) return false;
  Wake();
  return true;
}

void PipeServer::SetMessageWaitingSignal(platform::PluginPipes* pipes) {
  m_messageWaitingSignal.store(pipes);
}
