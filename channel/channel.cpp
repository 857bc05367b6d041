// Placeholder until the pipe server lands: nothing is sent.
#include "channel/channel.h"

KelvorTetherService* _tetherService = nullptr;

void SendMessageToClient(int32_t, const char*, const AgLuaTE*) {}
EServerMessageResult HandleRemoteCommunicationMessage(int32_t, AgLuaTE*, AgLuaTE*) {
  return ServerMessageContinue;
}
void InitTetherService() {}
bool CreatePipeAndWaitForConnection() { return false; }
