/*
 * Talks to the service over two stream sockets, one for requests and one for what comes back. A
 * request is encoded to bytes, framed and written to the input socket; a frame read from the
 * output socket is decoded into an id and two values. The client owns both descriptors, with -1
 * meaning not connected. Sending and receiving each need their own socket connected first and
 * otherwise fail at once.
 */
#include "tools/client/plugin_client.h"

#include <unistd.h>

#include <chrono>

#include "platform/posix/plugin_channel_dir.h"
#include "tools/kelvor_client/socket_frames.h"

namespace tether_client {
namespace {

using Clock = std::chrono::steady_clock;

// Turns the relative time-out into a deadline on the steady clock, so that changes to the wall
// clock do not stretch it. The reason for a failure is dropped; callers see only a negative
// descriptor.
int ConnectSocket(const std::string& path, int timeoutMs) {
  bool timedOut = false;
  std::string error;
  return tether_kelvor::detail::ConnectSocket(
      path, Clock::now() + std::chrono::milliseconds(timeoutMs), &timedOut, &error);
}

}  // namespace

std::string EncodeMessage(int32_t messageId, const values::AgLuaTE& messageType,
                          const values::AgLuaTE* messageData) {
  std::string bytes;
  values::EncodeMessage(messageId, messageType, messageData, &bytes);
  return bytes;
}

bool DecodeMessage(const std::string& bytes, ReceivedMessage* message) {
  message->bytes = bytes;
  // Cleared first, so that a reused message cannot show values left from an earlier decode.
  message->messageType.reset();
  message->messageData.reset();
  return values::DecodeMessage(bytes.data(), static_cast<int64_t>(bytes.size()),
                               &message->messageId, &message->messageType, &message->messageData);
}

bool DefaultChannelDirectory(std::string* dir, std::string* error) {
  return platform::posix::ResolvePluginChannelDirectory(dir, error);
}

PluginClient::~PluginClient() { Close(); }

bool PluginClient::ConnectInput(const std::string& dir, int timeoutMs) {
  CloseInput();
  input_ = ConnectSocket(dir + "/" + platform::posix::kPluginInputSocketName, timeoutMs);
  return input_ >= 0;
}

bool PluginClient::ConnectOutput(const std::string& dir, int timeoutMs) {
  CloseOutput();
  output_ = ConnectSocket(dir + "/" + platform::posix::kPluginOutputSocketName, timeoutMs);
  return output_ >= 0;
}

bool PluginClient::Connect(const std::string& dir, int timeoutMs, bool outputFirst) {
  // The && stops at the first failure; a socket connected before it stays open until closed or
  // replaced.
  if (outputFirst) return ConnectOutput(dir, timeoutMs) && ConnectInput(dir, timeoutMs);
  return ConnectInput(dir, timeoutMs) && ConnectOutput(dir, timeoutMs);
}

void PluginClient::Attach(int inputFd, int outputFd) {
  Close();
  input_ = inputFd;
  output_ = outputFd;
}

bool PluginClient::SendRequest(int32_t messageId, const char* command,
                               const values::AgLuaTE* messageData) {
  values::AgLuaTEString type(command);
  return SendMessage(messageId, type, messageData);
}

bool PluginClient::SendMessage(int32_t messageId, const values::AgLuaTE& messageType,
                               const values::AgLuaTE* messageData) {
  return SendFrame(EncodeMessage(messageId, messageType, messageData));
}

bool PluginClient::SendFrame(const std::string& message) {
  return input_ >= 0 && tether_kelvor::detail::SendFrame(input_, message);
}

bool PluginClient::SendRaw(const void* bytes, size_t size) {
  return input_ >= 0 &&
         tether_kelvor::detail::SendAll(input_, static_cast<const char*>(bytes), size);
}

ReceiveResult PluginClient::Receive(int timeoutMs, ReceivedMessage* message) {
  if (output_ < 0) return ReceiveResult::kError;
  std::string bytes;
  switch (received_.Read(output_, timeoutMs, &bytes)) {
    case tether_kelvor::Result::kOk:
      // The decoding result is not passed on: kMessage means that a whole frame arrived, and a
      // null messageType or messageData tells the caller what did not decode.
      DecodeMessage(bytes, message);
      return ReceiveResult::kMessage;
    case tether_kelvor::Result::kTimeout:
      return ReceiveResult::kTimeout;
    case tether_kelvor::Result::kClosed:
      return ReceiveResult::kClosed;
    default:
      return ReceiveResult::kError;
  }
}

void PluginClient::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void PluginClient::CloseOutput() {
  if (output_ >= 0) close(output_);
  output_ = -1;
  // Bytes buffered from the old connection would otherwise be taken for the start of the next
  // one's first frame.
  received_.Clear();
}

void PluginClient::Close() {
  CloseInput();
  CloseOutput();
}

}  // namespace tether_client
