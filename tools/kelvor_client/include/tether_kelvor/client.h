// tether_kelvor client library: the plug-in's side of the tether service's
// channel, for programs that drive the service (a photo application's
// tethering plug-in, tetherctl-like tools).
//
// The service serves one client over two pipes: the client writes commands
// to the input pipe and reads replies and notifications from the output
// pipe. On Linux these are the Unix-domain sockets tether_kelvor-plugin-input
// and tether_kelvor-plugin-output in the channel directory (DefaultLocation);
// each message travels as a 4-byte little-endian length and the message. On
// Windows they are the message-mode named pipes
// \\.\pipe\tether_kelvor-plugin-input and -output, one message per pipe
// message. A message is a 32-bit little-endian id, then the message type and
// the message data, each one encoded Value. The whole protocol is described
// in docs/protocol.md.
//
// Trust (Linux): the library connects only to a channel directory owned by
// the caller's effective user and closed to group and others (not a
// symlink), and only to sockets whose peer (SO_PEERCRED) runs as that user.
//
// Threads: a Client is used by one thread at a time; only Wakeup may be
// called from any thread. The library starts no thread of its own: the
// callbacks run on the calling thread, inside Request, WaitForReply,
// WaitForNotification or Poll. A callback may call Send, RequestAsync and
// Forget; a call that waits (Request, WaitFor..., Poll) made from inside a
// callback returns kError at once.
//
// Event loops (GLib, Qt): watch NativeHandle() for reading and call Poll(0)
// whenever it is readable; see examples/poll_loop.cpp.
//
// Bounds: nothing grows without limit when the service floods the client.
// At most kMaxQueuedNotifications notifications (and kMaxQueuedBytes of
// them) wait for WaitForNotification, and as many replies nobody waits for
// yet; beyond that the oldest is dropped and counted (DroppedNotifications,
// DroppedReplies). A frame longer than kMaxMessageBytes, or a message that
// does not decode, is skipped and counted (DroppedMessages); the next one is
// read as usual. The client holds what the pipe has not taken of at most
// one call's messages (Send, RequestAsync).
//
// Errors are return values; the library throws nothing of its own (only
// std::bad_alloc where memory runs out, as the standard library does).
// LastError() says in words why the latest call did not return kOk.
#ifndef TETHER_KELVOR_CLIENT_H_
#define TETHER_KELVOR_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#if defined(_WIN32) || !defined(__GNUC__)
#define TETHER_KELVOR_CLIENT_API
#else
#define TETHER_KELVOR_CLIENT_API __attribute__((visibility("default")))
#endif

namespace tether_kelvor {

// The largest message in either direction, in bytes.
inline constexpr uint32_t kMaxMessageBytes = 2097152;
// What a client keeps of messages read but not yet taken (see Bounds).
inline constexpr size_t kMaxQueuedNotifications = 1024;
inline constexpr size_t kMaxQueuedReplies = 1024;
inline constexpr size_t kMaxQueuedBytes = size_t{16} * 1024 * 1024;
// Requests sent by RequestAsync whose outcome has not been taken yet.
inline constexpr size_t kMaxPendingRequests = 1024;

enum class Result {
  kOk,
  kTimeout,  // nothing within the time given; the connection stays usable
  kNoReply,  // the service handled the request and sent no reply (see Request)
  kClosed,   // the service closed its end; Close and connect again
  kError,    // not connected, refused, a transport error; see LastError
  kWoken,    // Wakeup ended the wait; the connection stays usable
};

// Text for a Result, for messages to a person.
TETHER_KELVOR_CLIENT_API const char* ResultName(Result result);

// One message value: nil, number, string, data (bytes) or table (a map
// from value to value, in the protocol's key order: nil, numbers, strings
// byte-wise, then data and tables). A default Value is nil.
class TETHER_KELVOR_CLIENT_API Value {
 public:
  enum class Kind { kNil = 1, kNumber = 2, kString = 3, kData = 4, kTable = 5 };

  Value();
  Value(double number);  // NOLINT(google-explicit-constructor)
  // Any other number (int, size_t, ...), as the protocol's double.
  template <typename Number, typename = std::enable_if_t<std::is_arithmetic_v<Number>>>
  Value(Number number) : Value(static_cast<double>(number)) {}  // NOLINT
  Value(const char* text);         // NOLINT(google-explicit-constructor)
  Value(const std::string& text);  // NOLINT(google-explicit-constructor)
  static Value Data(const void* bytes, size_t size);
  static Value Table();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const;
  bool IsNil() const { return kind() == Kind::kNil; }
  // The number, or 0 for any other kind.
  double number() const;
  // A string's text or a data value's bytes; empty for any other kind.
  const std::string& bytes() const;

  // Entries of a table (0 for any other kind), in key order.
  size_t size() const;
  const Value& KeyAt(size_t index) const;      // REQUIRES: index < size()
  const Value& ElementAt(size_t index) const;  // REQUIRES: index < size()
  // The element under key, or null when there is none or this is no table.
  const Value* Find(const Value& key) const;
  // Stores element under key, replacing an equal key's entry. A value that
  // is not a table becomes an empty table first. Returns *this.
  Value& Set(const Value& key, const Value& element);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // null for nil
};

// One message from the service. Replies carry the id of their request and
// the type "ok" (or "shutdownComplete"); notifications carry id 0 and the
// notification's name as type ("deviceAdded", "deviceRemoved",
// "cameraSettingsChanged", "objectWasAdded", "fileDownloadComplete").
struct TETHER_KELVOR_CLIENT_API Message {
  int32_t id = 0;
  std::string type;
  Value data;

  bool IsReply() const { return type == "ok" || type == "shutdownComplete"; }
  // The element of the data table under key, or null.
  const Value* Field(const char* key) const;
  // The text or number under key, or fallback when it is absent or of
  // another kind.
  std::string Text(const char* key, const std::string& fallback = "") const;
  double Number(const char* key, double fallback = 0) const;
};

// The bytes of one message (without the Linux frame length). False when
// memory ran out.
TETHER_KELVOR_CLIENT_API bool EncodeMessage(int32_t id, const std::string& type, const Value& data,
                                            std::string* bytes);
// Decodes bytes[0..size-1] into *message; false when the id is cut short,
// the type is not a string or either value does not decode. Never reads
// past the end.
TETHER_KELVOR_CLIENT_API bool DecodeMessage(const char* bytes, size_t size, Message* message);

// Where the service listens when Connect is given an empty location: on
// Linux the channel directory, $XDG_RUNTIME_DIR when it is a directory owned
// by the caller and closed to group and others, else
// /tmp/tether_kelvor-<euid> (which need not exist yet); on Windows the pipe
// name prefix. Empty, with *error set, when it cannot be determined.
TETHER_KELVOR_CLIENT_API std::string DefaultLocation(std::string* error);

namespace detail {
struct ServiceOptionsAccess;
}

// How StartService starts the service.
class TETHER_KELVOR_CLIENT_API ServiceOptions {
 public:
  ServiceOptions();
  ServiceOptions(const ServiceOptions& other);
  ServiceOptions& operator=(const ServiceOptions& other);
  ~ServiceOptions();

  // Sets name=value in the service's environment, on top of the caller's
  // (TMPDIR: where images are downloaded).
  ServiceOptions& SetEnvironment(const std::string& name, const std::string& value);
  // Leaves name out of the service's environment.
  ServiceOptions& UnsetEnvironment(const std::string& name);
  // The service's standard error (its warnings and the reasons it gives
  // up) is appended to the file at path, created 0600 when missing. By
  // default it goes where the caller's goes.
  ServiceOptions& SetStandardErrorFile(const std::string& path);
  // The same, to a descriptor of the caller's (Linux: a file descriptor;
  // Windows: a HANDLE value). The caller keeps it.
  ServiceOptions& SetStandardErrorDescriptor(intptr_t descriptor);

 private:
  friend struct detail::ServiceOptionsAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the service program (a path, or a name looked up on PATH) without
// arguments, detached from the caller: the caller does not wait for it and
// it ends by itself when its client says "shutdown" or goes away. Does not
// wait until it listens; Connect with a time-out does. False, with *error
// set, when the program could not be started.
TETHER_KELVOR_CLIENT_API bool StartService(const std::string& program, std::string* error);
TETHER_KELVOR_CLIENT_API bool StartService(const std::string& program,
                                           const ServiceOptions& options, std::string* error);

class TETHER_KELVOR_CLIENT_API Client {
 public:
  using NotificationCallback = std::function<void(const Message& notification)>;
  // result: kOk with the reply, or kNoReply (reply empty).
  using ReplyCallback = std::function<void(Result result, const Message& reply)>;

  Client();
  ~Client();  // closes the connection
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects both pipes at location (empty: DefaultLocation), retrying
  // while the service is not yet listening (or its listen queue is full),
  // for at most timeoutMs; never blocks past it. kTimeout when no service
  // took the connection in time, kError for any other failure (a channel
  // directory or a peer that is not the caller's own is refused); *error
  // (and LastError) says which. A connected client is closed first.
  Result Connect(const std::string& location, int timeoutMs, std::string* error);
  // Closes both pipes. For the service this is the end of its client: it
  // ends its camera session and exits. Unread messages and waiting
  // requests are dropped.
  void Close();
  bool connected() const;

  // Sends a command with a fresh id (1, 2, ...; never 0); *id (when not
  // null) receives the id. Commands: "listDevices", "getDeviceInfo",
  // "connectDevice", "disconnectDevice", "doCapture", "downloadThumbnail",
  // "getCaptureInfo", "startDownload", "getCameraSettings", "shutdown".
  // Returns at once when the service reads its input: kOk means the
  // message is sent, or held, in order, for the next calls to send when
  // the socket is full. Only when the rest of an earlier message is still
  // held does Send wait, for at most timeoutMs, for it to leave; kTimeout
  // then means nothing of this message was sent.
  Result Send(const std::string& command, const Value& data, int timeoutMs, int32_t* id);

  // Sends a command and returns its id (0 when it could not be sent; see
  // LastError). The outcome comes through onReply (inside a later call
  // that reads) or, without a callback, from WaitForReply(id). The service
  // answers some commands only when they succeed (listDevices with exactly
  // one camera, connectDevice when the session starts) and some never; the
  // library tells "no reply" from "slow" without guessing at time: it sends
  // "getDeviceInfo" right behind, and since the service handles commands in
  // order, that answer coming first means kNoReply.
  int32_t RequestAsync(const std::string& command, const Value& data, ReplyCallback onReply = {});
  // Waits for the outcome of a request sent by RequestAsync, or for the
  // reply to a Send's id, for at most timeoutMs. kOk with *reply, kNoReply,
  // or kTimeout/kWoken with the request still waiting (ask again later).
  Result WaitForReply(int32_t id, int timeoutMs, Message* reply);
  // Drops a request: its outcome, whenever it comes, is nobody's.
  void Forget(int32_t id);
  // RequestAsync and WaitForReply in one; on kTimeout or kWoken the request
  // is forgotten.
  Result Request(const std::string& command, const Value& data, int timeoutMs, Message* reply);

  // Every notification read from now on is handed to callback instead of
  // being queued for WaitForNotification. An empty callback switches back
  // to queueing.
  void SetNotificationCallback(NotificationCallback callback);
  // Waits until a notification named name (any, when name is empty) has
  // arrived, for at most timeoutMs; a queued one is returned at once. Other
  // notifications arriving meanwhile stay queued (or go to the callback).
  Result WaitForNotification(const std::string& name, int timeoutMs, Message* notification);
  // Waits at most timeoutMs (0: not at all) for messages, then handles
  // every one that has arrived (a bounded batch; NativeHandle stays
  // readable while more are there) and sends what Send holds. kOk when it
  // handled at least one, kTimeout when none came.
  Result Poll(int timeoutMs);

  // A descriptor, valid for the life of the Client and the same across
  // connections, that is readable whenever Poll(0) has work: a message
  // arrived, held output can leave, or Wakeup was called. -1 where the
  // platform has none (Windows: call Poll(0) from a timer).
  int NativeHandle() const;
  // Ends the wait in progress (or the next one) with kWoken. Callable from
  // any thread.
  void Wakeup();

  // Messages dropped since the Client was made (see Bounds).
  uint64_t DroppedNotifications() const;
  uint64_t DroppedReplies() const;
  uint64_t DroppedMessages() const;
  // Why the latest call that did not return kOk failed, in words.
  const std::string& LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tether_kelvor

#endif  // TETHER_KELVOR_CLIENT_H_
