// Inside the channel: the queued outgoing message, the writer of one
// message, and the pipe thread's work up to the end of its close sequence,
// apart from the process exit so that tests can drive it over fake pipes.
#ifndef TETHER_KELVOR_CHANNEL_PIPE_SERVER_H_
#define TETHER_KELVOR_CHANNEL_PIPE_SERVER_H_

#include <cstdint>
#include <memory>

#include "platform/plugin_pipes.h"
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
  void (*afterWritten)() = nullptr;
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
// them (and before "shutdownComplete"). Null hooks do nothing.
struct OrderlyEnd {
  void (*finishImage)(bool hostGone) = nullptr;
  void (*endCameraSession)(bool hostGone) = nullptr;
};
void SetOrderlyEnd(OrderlyEnd end);

// Creates the pipes, waits for the plug-in and serves it until shutdown, a
// broken pipe or an end request. At shutdown and at an end request the
// queued messages up to the last one that has an afterWritten action are
// written; the rest of the queue is dropped. The caller ends the process
// unless kNotCreated.
PipeServerEnd ServePluginPipes(platform::PluginPipes& pipes);

// Asks the pipe thread to end in order as soon as it can; false when it
// serves no plug-in (then it will not, and the caller ends the service).
// Any thread.
bool RequestPipeServerEnd();

// Points the wake-up of SendMessageToClient at pipes (null: none).
void SetMessageWaitingSignal(platform::PluginPipes* pipes);

namespace channel_testing {
// Empties the outgoing queue, destroying what it held.
void DropQueuedMessages();
}  // namespace channel_testing

#endif  // TETHER_KELVOR_CHANNEL_PIPE_SERVER_H_
