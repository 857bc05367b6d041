// The plug-in channel's transport: the input pipe (the plug-in writes its
// commands), the output pipe (the system writes replies and notifications)
// and the wake-up signal of the pipe thread. Every protocol message travels
// as one pipe message of at most kMaxPluginMessageBytes bytes. One instance
// of each pipe serves one plug-in.
//
// Windows: overlapped message-mode named pipes "\\.\pipe\tether_kelvor-
// plugin-input" and "-output" with 2 MiB buffers and a semaphore. Linux:
// Unix-domain stream sockets carrying 4-byte little-endian length-prefixed
// frames and an eventfd.
//
// Threads: the pipe thread owns the object and is the only caller of every
// function except Wake, which any thread may call at any time.
#ifndef TETHER_KELVOR_PLATFORM_PLUGIN_PIPES_H_
#define TETHER_KELVOR_PLATFORM_PLUGIN_PIPES_H_

#include <cstdint>
#include <memory>

namespace platform {

constexpr uint32_t kMaxPluginMessageBytes = 2097152;
// A plug-in that reads nothing for this long while output waits is taken
// for gone: the channel reports a broken pipe.
constexpr uint32_t kOutputStallSeconds = 60;

enum class PipeCreateResult {
  kCreated,
  kFailed,           // nothing usable was created; nothing is retried
  kAnotherInstance,  // another process serves the pipes; said on stderr
};

enum class PipeWaitResult {
  kMessage,    // a whole incoming message is in the receive buffer
  kWoken,      // the wake-up signal was released
  kTimeout,    // neither within the time-out
  kBroken,     // the plug-in closed its end (ERROR_BROKEN_PIPE)
  kReadError,  // the read failed otherwise; no message, reading goes on
  kWritable,   // the output took enough of what held it back (OutputBacklogged)
};

class PluginPipes {
 public:
  virtual ~PluginPipes() = default;

  // Creates the input pipe, then the output pipe. A stale leftover of an
  // earlier run is replaced.
  virtual PipeCreateResult Create() = 0;

  // Blocks until the plug-in has connected both pipes, in either order; a
  // peer that may not use them is refused and waiting goes on. Allocates
  // the receive buffer (kMaxPluginMessageBytes). False when a connect
  // failed for good.
  // REQUIRES: Create returned kCreated.
  virtual bool WaitForConnection() = 0;

  // Starts receiving the next incoming message into the receive buffer.
  // False when the read could not be started.
  // REQUIRES: connected; the last message reported by Wait is no longer used.
  virtual bool StartNextRead() = 0;

  // Waits at most timeoutMs for the wake-up signal or for the read started
  // by StartNextRead, whichever comes first; when both are ready either may
  // be reported. On kMessage, *message and *size name the message's bytes in
  // the receive buffer (size may be 0); they stay valid until the next
  // StartNextRead or Close, and until then no further message is reported.
  // An incoming message larger than kMaxPluginMessageBytes is discarded
  // whole inside the implementation and never reported. A wake-up is a hint:
  // several Wake calls may be reported as fewer kWoken results, but a Wake
  // is never lost.
  // While OutputBacklogged, no incoming message is read, so a plug-in that
  // keeps writing without reading finds its input full; Wait reports
  // kWritable once the output takes more again.
  // REQUIRES: connected.
  virtual PipeWaitResult Wait(uint32_t timeoutMs, const char** message, uint32_t* size) = 0;

  // The zero-byte peek: true when the plug-in has closed its end of either
  // pipe, the output can no longer carry whole messages, or the plug-in has
  // read nothing for kOutputStallSeconds while output waits. Consumes
  // nothing.
  virtual bool ProbeBroken() = 0;

  // True while kMaxPluginMessageBytes or more of written output wait beyond
  // what the pipe itself holds: the caller writes nothing more but the
  // shutdown completion until it turns false. Where a write blocks until the
  // pipe takes it (Windows), nothing waits and this stays false.
  virtual bool OutputBacklogged() { return false; }

  // Writes bytes[0..size-1] as one message on the output pipe and returns
  // when the write has completed or failed. *written receives the number of
  // the message's bytes written. True only when all size bytes went. On
  // Linux a write completes once the message is buffered, however long the
  // plug-in takes to read it, and never blocks.
  // REQUIRES: connected; size <= kMaxPluginMessageBytes.
  virtual bool Write(const char* bytes, uint32_t size, uint32_t* written) = 0;

  // Releases the wake-up signal once. Callable from any thread, also before
  // Create; never blocks.
  virtual void Wake() = 0;

  // The close sequence: flushes the input pipe, then the output pipe (a
  // flush waits until the plug-in has read what was written; bounded on
  // Linux), disconnects and closes both, and frees the receive buffer.
  virtual void Close() = 0;
};

// A new transport with its wake-up signal; the pipes themselves come from
// Create. Null when the wake-up signal cannot be created.
std::unique_ptr<PluginPipes> NewPluginPipes();

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_PLUGIN_PIPES_H_
