#include "tools/client/plugin_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/byte_order.h"
#include "platform/plugin_pipes.h"
#include "platform/posix/plugin_channel_dir.h"

namespace tether_client {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int ConnectSocket(const std::string& path, int timeoutMs) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    int error = errno;
    close(fd);
    if ((error != ENOENT && error != ECONNREFUSED) || MillisecondsUntil(deadline) == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

std::string EncodeMessage(int32_t messageId, const AgLuaTE& messageType,
                          const AgLuaTE* messageData) {
  std::string bytes;
  ::EncodeMessage(messageId, messageType, messageData, &bytes);
  return bytes;
}

bool DecodeMessage(const std::string& bytes, ReceivedMessage* message) {
  message->bytes = bytes;
  message->messageType.reset();
  message->messageData.reset();
  return ::DecodeMessage(bytes.data(), static_cast<int64_t>(bytes.size()), &message->messageId,
                         &message->messageType, &message->messageData);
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
  if (outputFirst) return ConnectOutput(dir, timeoutMs) && ConnectInput(dir, timeoutMs);
  return ConnectInput(dir, timeoutMs) && ConnectOutput(dir, timeoutMs);
}

void PluginClient::Attach(int inputFd, int outputFd) {
  Close();
  input_ = inputFd;
  output_ = outputFd;
}

bool PluginClient::SendRequest(int32_t messageId, const char* command,
                               const AgLuaTE* messageData) {
  AgLuaTEString type(command);
  return SendMessage(messageId, type, messageData);
}

bool PluginClient::SendMessage(int32_t messageId, const AgLuaTE& messageType,
                               const AgLuaTE* messageData) {
  return SendFrame(EncodeMessage(messageId, messageType, messageData));
}

bool PluginClient::SendFrame(const std::string& message) {
  const uint32_t size = static_cast<uint32_t>(message.size());
  std::string frame(4, '\0');
  base::EncodeFixed32(frame.data(), size);
  frame += message;
  return SendRaw(frame.data(), frame.size());
}

bool PluginClient::SendRaw(const void* bytes, size_t size) {
  return input_ >= 0 && WriteAll(input_, static_cast<const char*>(bytes), size);
}

ReceiveResult PluginClient::Receive(int timeoutMs, ReceivedMessage* message) {
  if (output_ < 0) return ReceiveResult::kError;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (received_.size() >= 4) {
      const uint32_t size = base::DecodeFixed32(received_.data());
      if (size > platform::kMaxPluginMessageBytes) return ReceiveResult::kError;
      if (received_.size() >= 4 + static_cast<size_t>(size)) {
        DecodeMessage(received_.substr(4, size), message);
        received_.erase(0, 4 + static_cast<size_t>(size));
        return ReceiveResult::kMessage;
      }
    }
    pollfd fd = {output_, POLLIN, 0};
    int ready = poll(&fd, 1, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReceiveResult::kError;
    if (ready == 0) return ReceiveResult::kTimeout;
    char chunk[65536];
    ssize_t got = recv(output_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return ReceiveResult::kClosed;
    if (got < 0) return errno == ECONNRESET ? ReceiveResult::kClosed : ReceiveResult::kError;
    received_.append(chunk, static_cast<size_t>(got));
  }
}

void PluginClient::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void PluginClient::CloseOutput() {
  if (output_ >= 0) close(output_);
  output_ = -1;
  received_.clear();
}

void PluginClient::Close() {
  CloseInput();
  CloseOutput();
}

}  // namespace tether_client
