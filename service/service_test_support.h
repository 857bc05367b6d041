// Shared by the service's tests: a canonical text of value trees, and a sink
// that records every message the service sends, which tests can wait on.
#ifndef TETHER_KELVOR_SERVICE_SERVICE_TEST_SUPPORT_H_
#define TETHER_KELVOR_SERVICE_SERVICE_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/message_sink.h"
#include "values/ag_lua_te.h"
#include "values/value_text_for_tests.h"

namespace service_test {

inline std::string ToText(const AgLuaTE* value) { return ValueText(value); }

struct SentMessage {
  int32_t id;
  std::string type;
  std::string data;
};

// The service's message sink in tests: records every message, and stands
// for the pipe, so that a message counts as written at once.
class SentMessages final : public tether_service::MessageSink {
 public:
  void SendMessageToClient(int32_t messageId, const char* messageType,
                           const AgLuaTE* messageData) override {
    SendMessageToClientThen(messageId, messageType, messageData, nullptr);
  }
  void SendMessageToClientThen(int32_t messageId, const char* messageType,
                               const AgLuaTE* messageData,
                               std::function<void()> afterWritten) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({messageId, messageType, ToText(messageData)});
    }
    changed_.notify_all();
    if (afterWritten) afterWritten();
  }

  std::vector<SentMessage> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SentMessage> taken = std::move(messages_);
    messages_.clear();
    return taken;
  }

  bool Holds(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SentMessage& m : messages_) {
      if (m.type == type) return true;
    }
    return false;
  }

  // Waits (bounded generously) until a message of this type is there; every
  // message up to and including it is taken and returned.
  std::vector<SentMessage> TakeThrough(const std::string& type,
                                       std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t end = 0;
    changed_.wait_for(lock, bound, [&] {
      for (size_t i = 0; i < messages_.size(); ++i) {
        if (messages_[i].type == type) {
          end = i + 1;
          return true;
        }
      }
      return false;
    });
    std::vector<SentMessage> taken(messages_.begin(), messages_.begin() + end);
    messages_.erase(messages_.begin(), messages_.begin() + end);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentMessage> messages_;
};

}  // namespace service_test

#endif  // TETHER_KELVOR_SERVICE_SERVICE_TEST_SUPPORT_H_
