// The plug-in channel: the pipe thread that owns both message pipes, the
// queue of outgoing messages (channel/pipe_server.h), the dispatch of
// incoming commands and the process's start-up and way out
// (channel/start_up.h).
//
// A pipe message is a 32-bit little-endian message id, then the message type
// and the message data, each one encoded value. At most 2,097,152 bytes.
#ifndef TETHER_KELVOR_CHANNEL_CHANNEL_H_
#define TETHER_KELVOR_CHANNEL_CHANNEL_H_

#include <cstdint>

#include "platform/portable_devices.h"
#include "values/ag_lua_te.h"

class KelvorTetherService;

enum EServerMessageResult : int32_t {
  ServerMessageContinue = 0,
  ServerMessageShutdown = 1,
};

// Routes one decoded command to the tether service (none: only the result
// is given). Does not take ownership. Pipe thread only.
EServerMessageResult HandleRemoteCommunicationMessage(KelvorTetherService* service,
                                                      int32_t messageId, AgLuaTE* messageType,
                                                      AgLuaTE* messageData);

// The service process from its command line, with the camera session's
// devices from deviceManagerFactory (channel/main.cpp); ends the process.
int RunTetherKelvor(int argc, char** argv,
                    platform::PortableDeviceManagerFactory deviceManagerFactory);

#endif  // TETHER_KELVOR_CHANNEL_CHANNEL_H_
