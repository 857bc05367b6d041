// The plug-in's side of the Linux channel: connects to the service's two
// sockets, sends requests (or raw frames and bytes, for hostile tests) and
// receives the service's messages. One thread uses a client at a time.
#ifndef TETHER_KELVOR_TOOLS_CLIENT_PLUGIN_CLIENT_H_
#define TETHER_KELVOR_TOOLS_CLIENT_PLUGIN_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/kelvor_client/socket_frames.h"
#include "values/ag_lua_te.h"

namespace tether_client {

// One message from the service.
struct ReceivedMessage {
  int32_t messageId = 0;
  std::unique_ptr<values::AgLuaTE> messageType;  // null when it did not decode
  std::unique_ptr<values::AgLuaTE> messageData;  // null when it did not decode
  std::string bytes;                             // the message, without its frame length
};

enum class ReceiveResult {
  kMessage,
  kTimeout,
  kClosed,  // the service closed the output socket
  kError,   // a socket error, or a frame longer than the channel allows
};

// The bytes of one message: id, type, then data (nil when null).
std::string EncodeMessage(int32_t messageId, const values::AgLuaTE& messageType,
                          const values::AgLuaTE* messageData);
// Decodes the id and both values of bytes into *message; false when any
// part is missing.
bool DecodeMessage(const std::string& bytes, ReceivedMessage* message);

// The directory the service uses; see platform/posix/plugin_channel_dir.h.
bool DefaultChannelDirectory(std::string* dir, std::string* error);

class PluginClient {
 public:
  PluginClient() = default;
  ~PluginClient();
  PluginClient(const PluginClient&) = delete;
  PluginClient& operator=(const PluginClient&) = delete;

  // Each connects one socket in dir, retrying while the service is not yet
  // listening, for at most timeoutMs.
  bool ConnectInput(const std::string& dir, int timeoutMs);
  bool ConnectOutput(const std::string& dir, int timeoutMs);
  // Both sockets, the input first unless outputFirst.
  bool Connect(const std::string& dir, int timeoutMs, bool outputFirst = false);
  // Takes over two connected stream sockets speaking the same framing.
  void Attach(int inputFd, int outputFd);

  bool SendRequest(int32_t messageId, const char* command,
                   const values::AgLuaTE* messageData = nullptr);
  bool SendMessage(int32_t messageId, const values::AgLuaTE& messageType,
                   const values::AgLuaTE* messageData);
  // One frame holding message as it is.
  bool SendFrame(const std::string& message);
  // Bytes on the input socket as they are, framing included or not.
  bool SendRaw(const void* bytes, size_t size);

  // Waits at most timeoutMs for the next whole message on the output socket.
  ReceiveResult Receive(int timeoutMs, ReceivedMessage* message);

  void CloseInput();
  void CloseOutput();
  void Close();

 private:
  int input_ = -1;
  int output_ = -1;
  tether_kelvor::detail::FrameReader received_;  // of the output socket
};

}  // namespace tether_client

#endif  // TETHER_KELVOR_TOOLS_CLIENT_PLUGIN_CLIENT_H_
