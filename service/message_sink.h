// Where every reply and notification of the tether service goes: the
// channel's outgoing queue in the service, a recorder in tests.
#ifndef TETHER_KELVOR_SERVICE_MESSAGE_SINK_H_
#define TETHER_KELVOR_SERVICE_MESSAGE_SINK_H_

#include <cstdint>
#include <functional>

#include "values/ag_lua_te.h"

namespace tether_service {

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Any thread; returns at once. The sink does not take ownership of
  // messageData, which may be null (sent as nil).
  virtual void SendMessageToClient(int32_t messageId, const char* messageType,
                                   const AgLuaTE* messageData) = 0;
  // The same; afterWritten runs once the message is written whole to the
  // plug-in's pipe, and never when it is not.
  virtual void SendMessageToClientThen(int32_t messageId, const char* messageType,
                                       const AgLuaTE* messageData,
                                       std::function<void()> afterWritten) = 0;
};

}  // namespace tether_service

#endif  // TETHER_KELVOR_SERVICE_MESSAGE_SINK_H_
