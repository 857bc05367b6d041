// tether_kelvor client library: the plug-in's side of the tether service's
// channel, for programs that drive the service (a photo application's
// tethering plug-in, tetherctl-like tools).
//
// The service serves one client over two pipes: the client writes commands
// to the input pipe and reads replies and notifications from the output
// pipe. On Linux these are the Unix-domain sockets tether_kelvor-plugin-input
// and tether_kelvor-plugin-output in $XDG_RUNTIME_DIR (or
// /tmp/tether_kelvor-<uid>); each message travels as a 4-byte little-endian
// length and the message. On Windows they are the message-mode named pipes
// \\.\pipe\tether_kelvor-plugin-input and -output, one message per pipe
// message. A message is a 32-bit little-endian id, then the message type and
// the message data, each one encoded value (tether_kelvor/ag_lua_te.h: build
// tables with AgLuaTETable::Set, read them with elementForKey; the
// AgLuaTEString constructor from UTF-16 text is the service's own and not in
// this library). The whole protocol is described in docs/protocol.md.
//
// Threads: a Client is used by one thread at a time. The library starts no
// thread of its own: the notification callback runs on the calling thread,
// inside Request, WaitForReply, WaitForNotification or Poll.
//
// Errors are return values; nothing in this library throws, except that
// building an AgLuaTEData whose block cannot be allocated throws the int -1.
#ifndef TETHER_KELVOR_CLIENT_H_
#define TETHER_KELVOR_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tether_kelvor/ag_lua_te.h"

namespace tether_kelvor {

// The largest message in either direction, in bytes.
inline constexpr uint32_t kMaxMessageBytes = 2097152;

enum class Result {
  kOk,
  kTimeout,  // nothing within the time given; the connection stays usable
  kNoReply,  // the service handled the request and sent no reply (see Request)
  kClosed,   // the service closed its end; Close and connect again
  kError,    // not connected, a transport error, or a message that did not decode
};

// Text for a Result, for messages to a person.
const char* ResultName(Result result);

// One message from the service. Replies carry the id of their request and
// the type "ok" (or "shutdownComplete"); notifications carry id 0 and the
// notification's name as type ("deviceAdded", "deviceRemoved",
// "cameraSettingsChanged", "objectWasAdded", "fileDownloadComplete").
struct Message {
  int32_t id = 0;
  std::string type;
  std::unique_ptr<AgLuaTE> data;  // never null in a message handed out

  bool IsReply() const { return type == "ok" || type == "shutdownComplete"; }
  // The element of the data table under key, or null when the data is not
  // a table or has no such key. It stays owned by the message.
  const AgLuaTE* Field(const char* key) const;
  // The text or number under key, or fallback when it is absent or of
  // another kind.
  std::string Text(const char* key, const std::string& fallback = "") const;
  double Number(const char* key, double fallback = 0) const;
};

// The bytes of one message (without the Linux frame length); data null is
// sent as nil. False when memory ran out.
bool EncodeMessage(int32_t id, const std::string& type, const AgLuaTE* data, std::string* bytes);
// Decodes bytes[0..size-1] into *message; false when the id is cut short,
// the type is not a string or either value does not decode. Never reads
// past the end.
bool DecodeMessage(const char* bytes, size_t size, Message* message);

// Where the service listens when Connect is given an empty location: on
// Linux the channel directory (which need not exist yet); on Windows the
// pipe name prefix. Empty, with *error set, when it cannot be determined.
std::string DefaultLocation(std::string* error);

// Starts the service program (a path, or a name looked up on PATH) without
// arguments, detached from the caller: the caller does not wait for it and
// it ends by itself when its client says "shutdown" or goes away. Does not
// wait until it listens; Connect with a time-out does. False, with *error
// set, when the program could not be started.
bool StartService(const std::string& program, std::string* error);

namespace detail {
class Transport;
}

class Client {
 public:
  using NotificationCallback = std::function<void(const Message& notification)>;

  Client();
  ~Client();  // closes the connection
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects both pipes at location (empty: DefaultLocation), retrying
  // while the service is not yet listening, for at most timeoutMs. Blocks.
  // kTimeout when no service appeared in time, kError with *error set for
  // any other failure. A connected client is closed first.
  Result Connect(const std::string& location, int timeoutMs, std::string* error);
  // Closes both pipes. For the service this is the end of its client: it
  // ends its camera session and exits. Unread messages are dropped.
  void Close();
  bool connected() const;

  // Sends a command with a fresh id (1, 2, ...; never 0) and returns at
  // once; *id (when not null) receives the id. data null is sent as nil.
  // Commands: "listDevices", "getDeviceInfo", "connectDevice",
  // "disconnectDevice", "doCapture", "downloadThumbnail", "getCaptureInfo",
  // "startDownload", "getCameraSettings", "shutdown".
  Result Send(const std::string& command, const AgLuaTE* data, int32_t* id);

  // Sends a command and blocks until its reply, for at most timeoutMs.
  // The service answers some commands only when they succeed (listDevices
  // with exactly one camera, connectDevice when the session starts) and
  // some never; Request tells "no reply" from "slow" without guessing at
  // time: it sends "getDeviceInfo" right behind, and since the service
  // handles commands in order, that answer coming first means kNoReply.
  // Notifications that arrive meanwhile go to the callback or the queue.
  Result Request(const std::string& command, const AgLuaTE* data, int timeoutMs, Message* reply);
  // Blocks until the reply with this id, for at most timeoutMs.
  Result WaitForReply(int32_t id, int timeoutMs, Message* reply);

  // Every notification read from now on is handed to callback (on the
  // calling thread, inside the calls above) instead of being queued for
  // WaitForNotification. An empty callback switches back to queueing.
  void SetNotificationCallback(NotificationCallback callback);
  // Blocks until a notification named name (any, when name is empty) has
  // arrived, for at most timeoutMs; a queued one is returned at once. Other
  // notifications arriving meanwhile stay queued (or go to the callback).
  Result WaitForNotification(const std::string& name, int timeoutMs, Message* notification);
  // Reads and hands on whatever arrives for at most timeoutMs: the loop
  // body of a client that works by callback. kTimeout when the time ran
  // out with the connection intact.
  Result Poll(int timeoutMs);

 private:
  using Clock = std::chrono::steady_clock;

  // Takes the reply to id or, when probe is not 0, to probe, whichever is
  // kept or arrives first by deadline.
  Result AwaitReply(int32_t id, int32_t probe, Clock::time_point deadline, Message* reply);
  // Receives one message by deadline and routes it.
  Result ReadOne(Clock::time_point deadline);
  Result ReceiveOne(int timeoutMs, Message* message);
  // Takes one incoming message: a reply is kept for its waiter unless its
  // id is to be discarded, a notification goes to the callback or the queue.
  void Route(Message* message);

  std::unique_ptr<detail::Transport> transport_;
  int32_t nextId_ = 1;
  std::deque<Message> notifications_;  // when no callback is set
  std::deque<Message> replies_;        // read while waiting for another
  std::set<int32_t> discard_;          // ids of probes whose reply is not wanted
  NotificationCallback callback_;
};

}  // namespace tether_kelvor

#endif  // TETHER_KELVOR_CLIENT_H_
