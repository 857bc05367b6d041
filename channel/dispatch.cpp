// Routes each decoded command to the tether-service operation of the same
// name. Runs on the pipe thread only.
#include <string>

#include "channel/channel.h"
#include "service/kelvor_tether_service.h"

namespace channel {

namespace {

struct Command {
  const char* name;
  void (tether_service::KelvorTetherService::*operation)(int32_t messageId,
                                                         values::AgLuaTE* message);
  EServerMessageResult result;
};

// Compared in this order.
constexpr Command kCommands[] = {
    {"listDevices", &tether_service::KelvorTetherService::listDevices, kServerMessageContinue},
    {"getDeviceInfo", &tether_service::KelvorTetherService::getDeviceInfo, kServerMessageContinue},
    {"connectDevice", &tether_service::KelvorTetherService::connectDevice, kServerMessageContinue},
    {"disconnectDevice", &tether_service::KelvorTetherService::disconnectDevice,
     kServerMessageContinue},
    {"doCapture", &tether_service::KelvorTetherService::doCapture, kServerMessageContinue},
    {"downloadThumbnail", &tether_service::KelvorTetherService::downloadThumbnail,
     kServerMessageContinue},
    {"getCaptureInfo", &tether_service::KelvorTetherService::getCaptureInfo,
     kServerMessageContinue},
    {"startDownload", &tether_service::KelvorTetherService::startDownload, kServerMessageContinue},
    {"getCameraSettings", &tether_service::KelvorTetherService::getCameraSettings,
     kServerMessageContinue},
    {"shutdown", &tether_service::KelvorTetherService::shutdown, kServerMessageShutdown},
};

}  // namespace

EServerMessageResult HandleRemoteCommunicationMessage(tether_service::KelvorTetherService* service,
                                                      int32_t messageId,
                                                      values::AgLuaTE* messageType,
                                                      values::AgLuaTE* messageData) {
  if (messageType == nullptr || messageType->getType() != values::kAgLuaTEStringType) {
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

}  // namespace channel
