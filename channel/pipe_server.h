// Inside the channel: the queued outgoing message, the writer of one
// message, and the pipe server: the outgoing queue and the pipe thread's
// work up to the end of its close sequence, apart from the process exit so
// that tests can drive it over fake pipes.
#ifndef TETHER_KELVOR_CHANNEL_PIPE_SERVER_H_
#define TETHER_KELVOR_CHANNEL_PIPE_SERVER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "channel/channel.h"
#include "platform/plugin_pipes.h"
#include "service/message_sink.h"
#include "values/ag_lua_te.h"

// One outgoing message. Holds deep copies of the values it was given; a
// null messageData stays null and is sent as nil.
class CRCMessage {
 public:
  CRCMessage(int32_t messageId, const AgLuaTE* messageType, const AgLuaTE* messageData);
  ~CRCMessage();
  CRCMessage(const CRCMessage&) = delete;
  CRCMessage& operator=(const CRCMessage&) = delete;

  int32_t messageId;
  AgLuaTE* messageType;
  AgLuaTE* messageData;
  // Runs on the pipe thread once the message is written whole; never when
  // it is not.
  std::function<void()> afterWritten;
};

// Encodes and writes one message; false, after a line on standard output,
// when it is too large or the write fell short. Pipe thread only.
bool SendMessageToClientImp(const CRCMessage& message, platform::PluginPipes& outputPipe);

enum class PipeServerEnd {
  kNotCreated,       // a pipe could not be created; the process lives on
  kAnotherInstance,  // another process serves the pipes
  kConnectFailed,    // the connection phase failed
  kClosed,           // shutdown or a broken pipe; the close sequence ran
  kEndRequested,     // RequestPipeServerEnd; the close sequence ran
};

// The rest of the service's part in an orderly end, run by the pipe thread
// at shutdown, at an end request and when the plug-in has gone (hostGone):
// finishImage before the last messages are written, endCameraSession after
// them (and before "shutdownComplete"). Empty hooks do nothing.
struct OrderlyEnd {
  std::function<void(bool hostGone)> finishImage;
  std::function<void(bool hostGone)> endCameraSession;
};

// Where the pipe thread hands each decoded command.
using CommandHandler = std::function<EServerMessageResult(int32_t messageId, AgLuaTE* messageType,
                                                          AgLuaTE* messageData)>;

// The outgoing queue and the loop that serves the plug-in's pipes. Any
// thread queues; only the pipe thread takes from the queue and touches the
// pipes.
class PipeServer final : public tether_service::MessageSink {
 public:
  PipeServer();
  ~PipeServer() override;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Queues one message for the plug-in; returns at once. At shutdown a
  // message with an afterWritten action is still written.
  void SendMessageToClient(int32_t messageId, const char* messageType,
                           const AgLuaTE* messageData) override;
  void SendMessageToClientThen(int32_t messageId, const char* messageType,
                               const AgLuaTE* messageData,
                               std::function<void()> afterWritten) override;

  // Set before the pipe thread starts.
  void SetOrderlyEnd(OrderlyEnd end);
  // Points the wake-up of SendMessageToClient at pipes (null: none); set
  // before the pipe thread starts, or by a test between serves.
  void SetMessageWaitingSignal(platform::PluginPipes* pipes);

  // Creates the pipes, waits for the plug-in and serves it until shutdown, a
  // broken pipe or an end request, handing each command to handleCommand. At
  // shutdown and at an end request the queued messages up to the last one
  // that has an afterWritten action are written; the rest of the queue is
  // dropped. The caller ends the process unless kNotCreated.
  PipeServerEnd ServePluginPipes(platform::PluginPipes& pipes, const CommandHandler& handleCommand);

  // Asks the pipe thread to end in order as soon as it can; false when it
  // serves no plug-in (then it will not, and the caller ends the service).
  // Any thread.
  bool RequestPipeServerEnd();

 private:
  bool QueueHoldsMessage();
  std::unique_ptr<CRCMessage> TakeQueuedMessage();
  void WriteMessagesThatMustArrive(platform::PluginPipes& pipes);
  void Wake();

  base::Mutex _queuedMessagesLock;
  std::deque<std::unique_ptr<CRCMessage>> _queuedMessages GUARDED_BY(_queuedMessagesLock);
  // The transport whose Wake stands in for the wake-up semaphore.
  std::atomic<platform::PluginPipes*> m_messageWaitingSignal{nullptr};
  // Not serving until the plug-in is connected; an end request is taken
  // only while serving, so exactly one thread ends the service in order.
  std::atomic<int> m_ServingState;
  OrderlyEnd m_OrderlyEnd;  // set before the pipe thread starts
};

#endif  // TETHER_KELVOR_CHANNEL_PIPE_SERVER_H_
