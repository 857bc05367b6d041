// The outcome of a platform call in the project's own terms: a code that
// callers tell apart, and a message with the detail (a native error, the
// step that failed) for a test or a diagnostic. A default Status is success.
#ifndef TETHER_KELVOR_PLATFORM_STATUS_H_
#define TETHER_KELVOR_PLATFORM_STATUS_H_

#include <string>
#include <utility>

namespace platform {

enum class StatusCode {
  kOk,
  kFailed,           // anything else: a stall, a refused request, a native failure
  kGone,             // the device went away or its connection was dropped
  kTimedOut,         // the device stayed silent
  kProtocol,         // a reply that did not make sense
  kOutOfMemory,      // memory for the exchange could not be had
  kInvalidArgument,  // a request this layer does not carry out
};

class Status {
 public:
  Status() = default;
  explicit Status(StatusCode code, std::string message = {})
      : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }
  static Status Failed(std::string message = {}) {
    return Status(StatusCode::kFailed, std::move(message));
  }
  static Status Gone(std::string message = {}) {
    return Status(StatusCode::kGone, std::move(message));
  }
  static Status TimedOut(std::string message = {}) {
    return Status(StatusCode::kTimedOut, std::move(message));
  }
  static Status Protocol(std::string message = {}) {
    return Status(StatusCode::kProtocol, std::move(message));
  }
  static Status OutOfMemory(std::string message = {}) {
    return Status(StatusCode::kOutOfMemory, std::move(message));
  }
  static Status InvalidArgument(std::string message = {}) {
    return Status(StatusCode::kInvalidArgument, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// What a failure means, in words for a diagnostic line; the words depend on
// the code alone, so every platform prints the same line.
inline const char* ResultText(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "success";
    case StatusCode::kOutOfMemory:
      return "out of memory";
    case StatusCode::kInvalidArgument:
      return "an invalid request";
    case StatusCode::kGone:
      return "the camera is gone";
    case StatusCode::kTimedOut:
      return "the camera did not answer in time";
    case StatusCode::kProtocol:
      return "the camera's reply did not make sense";
    case StatusCode::kFailed:
      break;
  }
  return "the exchange with the camera failed";
}
inline const char* ResultText(const Status& status) { return ResultText(status.code()); }

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_STATUS_H_
