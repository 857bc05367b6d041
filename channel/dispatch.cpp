// Routes each decoded command to the tether-service operation of the same
// name. Runs on the pipe thread only.
#include <string>

#include "channel/channel.h"
#include "service/kelvor_tether_service.h"

namespace {

struct Command {
  const char* name;
  void (KelvorTetherService::*operation)(int32_t messageId, AgLuaTE* message);
  EServerMessageResult result;
};

// Compared in this order.
constexpr Command kCommands[] = {
    {"listDevices", &KelvorTetherService::listDevices, kServerMessageContinue},
    {"getDeviceInfo", &KelvorTetherService::getDeviceInfo, kServerMessageContinue},
    {"connectDevice", &KelvorTetherService::connectDevice, kServerMessageContinue},
    {"disconnectDevice", &KelvorTetherService::disconnectDevice, kServerMessageContinue},
    {"doCapture", &KelvorTetherService::doCapture, kServerMessageContinue},
    {"downloadThumbnail", &KelvorTetherService::downloadThumbnail, kServerMessageContinue},
    {"getCaptureInfo", &KelvorTetherService::getCaptureInfo, kServerMessageContinue},
    {"startDownload", &KelvorTetherService::startDownload, kServerMessageContinue},
    {"getCameraSettings", &KelvorTetherService::getCameraSettings, kServerMessageContinue},
    {"shutdown", &KelvorTetherService::shutdown, kServerMessageShutdown},
};

}  // namespace

EServerMessageResult HandleRemoteCommunicationMessage(KelvorTetherService* service,
                                                      int32_t messageId, AgLuaTE* messageType,
                                                      AgLuaTE* messageData) {
  if (messageType == nullptr || messageType->getType() != kAgLuaTEStringType) {
    return kServerMessageContinue;
  }
  const std::string name = static_cast<std::string>(*messageType);
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    if (service != nullptr) (service->*command.operation)(messageId, messageData);
    return command.result;
  }
  return kServerMessageContinue;
}
