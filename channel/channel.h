// The plug-in channel: the pipe thread that owns both message pipes, the
// queue of outgoing messages, and the dispatch of incoming commands.
//
// A pipe message is a 32-bit little-endian message id, then the message type
// and the message data, each one encoded value. At most 2,097,152 bytes.
#ifndef TETHER_KELVOR_CHANNEL_CHANNEL_H_
#define TETHER_KELVOR_CHANNEL_CHANNEL_H_

#include <cstdint>

#include "values/ag_lua_te.h"

class KelvorTetherService;

enum EServerMessageResult : int32_t {
  ServerMessageContinue = 0,
  ServerMessageShutdown = 1,
};

// Queues one message for the plug-in; callable from any thread, returns at
// once. The caller keeps ownership of messageData, which may be null (sent
// as nil).
void SendMessageToClient(int32_t messageId, const char* messageType, const AgLuaTE* messageData);
// The same; afterWritten (may be null) runs on the pipe thread once the
// message has been written whole to the plug-in's pipe, and never when it is
// dropped or its write fails. At shutdown such a message is still written.
void SendMessageToClientThen(int32_t messageId, const char* messageType, const AgLuaTE* messageData,
                             void (*afterWritten)());

// Routes one decoded command to the tether service. Does not take ownership.
EServerMessageResult HandleRemoteCommunicationMessage(int32_t messageId, AgLuaTE* messageType,
                                                      AgLuaTE* messageData);

// Creates the tether service if none exists yet, sends its messages to the
// outgoing queue, then starts the pipe thread.
void InitTetherService();
// Creates the wake-up signal and starts the pipe thread; true when started.
bool CreatePipeAndWaitForConnection();

// The one tether service; null until InitTetherService.
KelvorTetherService* TetherService();

// Ends the service in order from any thread and exits with exitCode: the
// image being downloaded is finished and announced (at most 10 s) when the
// plug-in can still hear of it, else abandoned unacknowledged; the camera
// leaves vendor mode (bounded to 2 s when hostGone); the temporary file of
// an image is removed. Used on SIGTERM and SIGINT, and on an allocation
// failure (hostGone: nothing more is sent). Only the first call runs; a
// later one waits for the exit.
[[noreturn]] void EndServiceInOrder(int exitCode, bool hostGone);

#endif  // TETHER_KELVOR_CHANNEL_CHANNEL_H_
