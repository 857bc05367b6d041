// Routes each decoded command to the tether-service operation of the same
// name. Runs on the pipe thread only.
#include <string>

#include "channel/channel.h"
#include "service/kelvor_tether_service.h"

namespace {

// Turns a message type into a call on the tether service through a table that pairs each name with
// a member function and the result to hand back. The table is searched from the top and the first
// equal name wins. A new command needs only a row here, provided its operation takes the message
// id and data like the others.
struct Command {
  const char* name;
  void (KelvorTetherService::*operation)(int32_t messageId, AgLuaTE* message);
  EServerMessageResult result;
};

// Compared in this order.
constexpr Command kCommands[] = {
    {"listDevices", &KelvorTetherService::listDevices, ServerMessageContinue},
    {"getDeviceInfo", &KelvorTetherService::getDeviceInfo, ServerMessageContinue},
    {"connectDevice", &KelvorTetherService::connectDevice, ServerMessageContinue},
    {"disconnectDevice", &KelvorTetherService::disconnectDevice, ServerMessageContinue},
    {"doCapture", &KelvorTetherService::doCapture, ServerMessageContinue},
    {"downloadThumbnail", &KelvorTetherService::downloadThumbnail, ServerMessageContinue},
    {"getCaptureInfo", &KelvorTetherService::getCaptureInfo, ServerMessageContinue},
    {"startDownload", &KelvorTetherService::startDownload, ServerMessageContinue},
    {"getCameraSettings", &KelvorTetherService::getCameraSettings, ServerMessageContinue},
    {"shutdown", &KelvorTetherService::shutdown, ServerMessageShutdown},
};

}  // namespace

EServerMessageResult HandleRemoteCommunicationMessage(KelvorTetherService* service,
                                                      int32_t messageId, AgLuaTE* messageType,
                                                      AgLuaTE* messageData) {
  // A missing or non-string type is ignored and the channel carries on. The null test must come
  // first, since getType() is called on the pointer.
  if (messageType == nullptr || messageType->getType() != AgLuaTEStringType) {
    return ServerMessageContinue;
  }
  const std::string name = static_cast<std::string>(*messageType);
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    // The result doesn't depend on the service: "shutdown" with a null service calls nothing yet
    // still returns ServerMessageShutdown.
    if (service != nullptr) (service->*command.operation)(messageId, messageData);
    return command.result;
  }
  // An unknown name is dropped without a reply from here.
  return ServerMessageContinue;
}
