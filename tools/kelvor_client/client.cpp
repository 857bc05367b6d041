// Request and reply by id, and the routing of notifications, over whichever
// transport the platform gives.
#include "tether_kelvor/client.h"

#include <chrono>
#include <utility>

#include "tools/kelvor_client/transport.h"

namespace tether_kelvor {
namespace {

using Clock = std::chrono::steady_clock;
using detail::MillisecondsUntil;

// The command whose answer, queued behind another request, tells that the
// other got none: it always replies and changes nothing.
constexpr char kProbeCommand[] = "getDeviceInfo";

Clock::time_point DeadlineIn(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

}  // namespace

namespace detail {

Result OpenTransport(const std::string& location, int timeoutMs,
                     std::unique_ptr<Transport>* transport, std::string* error) {
  bool timedOut = false;
  std::string ignored;
  if (OpenPipes(location, Clock::now() + std::chrono::milliseconds(timeoutMs), transport, &timedOut,
                error != nullptr ? error : &ignored)) {
    return Result::kOk;
  }
  return timedOut ? Result::kTimeout : Result::kError;
}

}  // namespace detail

const char* ResultName(Result result) {
  switch (result) {
    case Result::kOk:
      return "ok";
    case Result::kTimeout:
      return "timed out";
    case Result::kNoReply:
      return "no reply";
    case Result::kClosed:
      return "service closed the connection";
    case Result::kError:
      return "channel error";
  }
  return "unknown";
}

const AgLuaTE* Message::Field(const char* key) const {
  if (data == nullptr || data->getType() != AgLuaTETableType) return nullptr;
  return static_cast<const AgLuaTETable&>(*data).elementForKey(key);
}

std::string Message::Text(const char* key, const std::string& fallback) const {
  const AgLuaTE* value = Field(key);
  if (value == nullptr || value->getType() != AgLuaTEStringType) return fallback;
  return static_cast<const AgLuaTEString*>(value)->getString();
}

double Message::Number(const char* key, double fallback) const {
  const AgLuaTE* value = Field(key);
  if (value == nullptr || value->getType() != AgLuaTENumberType) return fallback;
  return static_cast<const AgLuaTENumber*>(value)->value();
}

bool EncodeMessage(int32_t id, const std::string& type, const AgLuaTE* data, std::string* bytes) {
  AgLuaTEString typeValue(type);
  return ::EncodeMessage(id, typeValue, data, bytes);
}

bool DecodeMessage(const char* bytes, size_t size, Message* message) {
  std::unique_ptr<AgLuaTE> type;
  std::unique_ptr<AgLuaTE> data;
  if (!::DecodeMessage(bytes, static_cast<int64_t>(size), &message->id, &type, &data)) return false;
  if (type->getType() != AgLuaTEStringType) return false;
  message->type = static_cast<const AgLuaTEString&>(*type).getString();
  message->data = std::move(data);
  return true;
}

Client::Client() = default;
Client::~Client() { Close(); }

Result Client::Connect(const std::string& location, int timeoutMs, std::string* error) {
  Close();
  std::string where = location;
  if (where.empty()) where = DefaultLocation(error);
  if (where.empty()) return Result::kError;
  return detail::OpenTransport(where, timeoutMs, &transport_, error);
}

void Client::Close() {
  transport_.reset();
  notifications_.clear();
  replies_.clear();
  discard_.clear();
}

bool Client::connected() const { return transport_ != nullptr; }

Result Client::Send(const std::string& command, const AgLuaTE* data, int32_t* id) {
  if (transport_ == nullptr) return Result::kError;
  const int32_t messageId = nextId_;
  nextId_ = nextId_ == INT32_MAX ? 1 : nextId_ + 1;
  std::string bytes;
  if (!EncodeMessage(messageId, command, data, &bytes) || bytes.size() > kMaxMessageBytes ||
      !transport_->Write(bytes)) {
    return Result::kError;
  }
  if (id != nullptr) *id = messageId;
  return Result::kOk;
}

Result Client::Request(const std::string& command, const AgLuaTE* data, int timeoutMs,
                       Message* reply) {
  int32_t id = 0;
  int32_t probe = 0;
  Result sent = Send(command, data, &id);
  if (sent == Result::kOk) sent = Send(kProbeCommand, nullptr, &probe);
  if (sent != Result::kOk) return sent;
  Message first;
  const Result got = AwaitReply(id, probe, DeadlineIn(timeoutMs), &first);
  if (got == Result::kTimeout) {
    // Whatever comes later for this request is nobody's any more.
    discard_.insert(id);
    discard_.insert(probe);
  }
  if (got != Result::kOk) return got;
  if (first.id != id) return Result::kNoReply;
  *reply = std::move(first);
  discard_.insert(probe);
  return Result::kOk;
}

Result Client::WaitForReply(int32_t id, int timeoutMs, Message* reply) {
  return AwaitReply(id, 0, DeadlineIn(timeoutMs), reply);
}

void Client::SetNotificationCallback(NotificationCallback callback) {
  callback_ = std::move(callback);
}

Result Client::WaitForNotification(const std::string& name, int timeoutMs, Message* notification) {
  for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
    if (!name.empty() && it->type != name) continue;
    *notification = std::move(*it);
    notifications_.erase(it);
    return Result::kOk;
  }
  const Clock::time_point deadline = DeadlineIn(timeoutMs);
  for (;;) {
    Message message;
    const Result got = ReceiveOne(MillisecondsUntil(deadline), &message);
    if (got != Result::kOk) return got;
    if (!message.IsReply() && (name.empty() || message.type == name)) {
      if (callback_) callback_(message);
      *notification = std::move(message);
      return Result::kOk;
    }
    Route(&message);
  }
}

Result Client::Poll(int timeoutMs) {
  const Clock::time_point deadline = DeadlineIn(timeoutMs);
  for (;;) {
    const Result got = ReadOne(deadline);
    if (got != Result::kOk) return got;
  }
}

Result Client::AwaitReply(int32_t id, int32_t probe, Clock::time_point deadline, Message* reply) {
  for (;;) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->id != id && (probe == 0 || it->id != probe)) continue;
      *reply = std::move(*it);
      replies_.erase(it);
      return Result::kOk;
    }
    const Result got = ReadOne(deadline);
    if (got != Result::kOk) return got;
  }
}

Result Client::ReadOne(Clock::time_point deadline) {
  Message message;
  const Result got = ReceiveOne(MillisecondsUntil(deadline), &message);
  if (got == Result::kOk) Route(&message);
  return got;
}

Result Client::ReceiveOne(int timeoutMs, Message* message) {
  if (transport_ == nullptr) return Result::kError;
  std::string bytes;
  const Result got = transport_->Read(timeoutMs, &bytes);
  if (got != Result::kOk) return got;
  return DecodeMessage(bytes.data(), bytes.size(), message) ? Result::kOk : Result::kError;
}

void Client::Route(Message* message) {
  if (message->IsReply()) {
    if (discard_.erase(message->id) == 0) replies_.push_back(std::move(*message));
  } else if (callback_) {
    callback_(*message);
  } else {
    notifications_.push_back(std::move(*message));
  }
}

}  // namespace tether_kelvor
