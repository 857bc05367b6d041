/*
 * Finds or starts the tether service, sends it numbered requests and sorts what it sends back.
 * Pump receives the messages: replies are kept for Ask, which looks for them by id, and
 * notifications go to Note, which updates the captures, counters and connection state that the
 * commands wait on. That state therefore moves forward only while something is pumping. Open must
 * succeed before a command is run, and Close ends the camera session before it lets the service
 * go. Signal handlers merely set atomics, which Pump looks at between receives.
 */
#include "tools/tetherctl/controller.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tools/tetherctl/output_folder.h"
#include "tools/tetherctl/usb_diagnosis.h"
#include "tools/tetherctl/value_text.h"

namespace tetherctl {

namespace {

// Lock-free atomics: a signal handler may touch them.
struct SignalState {
  // The last signal that asks tetherctl to stop, 0 for none. Pump gives up while it is set, so
  // whoever goes on working after a signal has to clear it first.
  std::atomic<int> signal{0};
  // Counts the same signals but is not reset by ClearPendingSignal, so a second Ctrl-C can be told
  // from the first.
  std::atomic<int> interrupts{0};
  std::atomic<int> releases{0};
  // Once set it stays set for the rest of the run.
  std::atomic<bool> finish{false};
};

// Constant-initialised at file scope, not on first use: a signal handler
// writes it, and must not run a guarded initialisation.
SignalState g_signalState;

using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

// Looked for in the service's standard error by WhyNoCamera, so it has to match the service's own
// wording.
const char kFirmwareWarning[] = "firmware version not supported";

// How long a session's end is waited for after SIGINT or SIGTERM: the
// service gives a download under way 5 s before it cuts it short, then
// pauses 1 s on either side of leaving vendor mode.
constexpr int64_t kEndingWaitMs = 8000;

// Local time of day with milliseconds, for the lines that watch prints; the log uses LogTime,
// which has the date as well.
std::string Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  char text[32];
  std::tm tm{};
  localtime_r(&t, &tm);
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

std::string LogTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  // Adding 1000 and dropping the first digit pads to three places: 7 ms gives "1007", then "007".
  return text + std::string(".") + std::to_string(1000 + ms.count()).substr(1);
}

// Linux links /proc/self/exe to the running program, so this works however tetherctl was called
// and from whatever folder.
std::string SelfDirectory() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// The service binary: --service, else beside tetherctl, else on PATH.
std::string FindService(const std::string& given) {
  // A given path is returned unchecked, so that Open can name it in its error instead of silently
  // falling back to another binary.
  if (!given.empty()) return given;
  std::string beside = SelfDirectory() + "/tether_kelvor";
  if (access(beside.c_str(), X_OK) == 0) return beside;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH means the current folder by long custom, as between the colons of
    // "/usr/bin::/bin".
    std::string candidate = (dir.empty() ? "." : dir) + "/tether_kelvor";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

int PendingSignal() { return g_signalState.signal; }

// Lets Close put back a signal that it had set aside.
void NoteSignal(int signal) { g_signalState.signal = signal; }

void ClearPendingSignal() { g_signalState.signal = 0; }

// Runs as a signal handler, so it may only touch the lock-free atomics: no output, no allocation,
// no locks.
void OnSignal(int signal) {
  if (signal == SIGUSR1) {
    ++g_signalState.releases;
  } else if (signal == SIGUSR2) {
    g_signalState.finish = true;
  } else {
    ++g_signalState.interrupts;
    g_signalState.signal = signal;
  }
}

int Interrupts() { return g_signalState.interrupts; }

// Reads and zeroes in one step; with a separate load and store, a request arriving between the two
// would be lost.
int TakeReleaseRequests() { return g_signalState.releases.exchange(0); }

// Looks without taking, so the request is still there for TakeReleaseRequests.
bool ReleaseRequested() { return g_signalState.releases > 0; }

bool FinishRequested() { return g_signalState.finish; }

// Tries a service that is already running first, and starts one only when none answers within 200
// ms and starting is allowed. Only a service started here is kept in service_, which is how Close
// knows whether to wait for one.
int Controller::Open() {
  std::string error;
  if (!tether_client::DefaultChannelDirectory(&dir_, &error)) {
    Error("no channel directory: " + error);
    return kExitNoService;
  }
  if (client_.Connect(dir_, 200)) return kExitOk;
  if (options_.noStart) {
    Error("no tether service is serving in " + dir_);
    return kExitNoService;
  }
  const std::string binary = FindService(options_.service);
  if (binary.empty()) {
    Error(
        "no tether service is serving, and the service binary tether_kelvor was not found "
        "(give it with --service PATH)");
    return kExitNoService;
  }
  // Matters for a path given with --service, which FindService hands back without a look; the ones
  // it finds itself have passed this test.
  if (access(binary.c_str(), X_OK) != 0) {
    Error("no tether service is serving, and the service binary " + binary + " cannot be run");
    return kExitNoService;
  }
  Progress("starting the tether service " + binary);
  // The service's output goes to files with this prefix, which Close removes.
  logPrefix_ = dir_ + "/tetherctl-service";
  service_ = std::make_unique<tether_client::ServiceProcess>();
  // A service just started gets 10 s to begin serving. On failure its output is echoed, as it may
  // hold the reason, and service_ stays set, so Close still waits for it and clears up.
  if (!service_->Start(binary, dir_, logPrefix_) || !client_.Connect(dir_, 10000)) {
    Error("the tether service " + binary + " did not start serving in " + dir_);
    EchoServiceOutput();
    return kExitNoService;
  }
  return kExitOk;
}

// A session this run opened is ended first: the service ends when its client
// goes, but leaves the camera in its vendor mode. A service we started is
// waited for.
void Controller::Close() {
  if (connected_ && !serviceGone_) {
    // The signal is set aside for the length of the request, since Pump returns at once while one
    // is pending and the disconnect would be sent but not awaited.
    const int pending = PendingSignal();
    ClearPendingSignal();
    Progress("ending the camera session");
    std::unique_ptr<values::AgLuaTE> ignored;
    // Asked to end, tetherctl waits a bounded time for the camera: the
    // service leaves the vendor mode by itself once the connection closes.
    const int64_t timeoutMs = options_.timeoutMs;
    // Only ever shortens the wait: 30000 ms become 8000, but 2500 stay 2500. Ask reads the limit
    // from options_, hence the change and the restoring below.
    if (pending != 0) options_.timeoutMs = std::min<int64_t>(timeoutMs, kEndingWaitMs);
    Ask("disconnectDevice", "the camera to leave its session", &ignored, true);
    options_.timeoutMs = timeoutMs;
    connected_ = false;
    NoteSignal(pending);
  }
  // Has to come before the wait: the service ends when its client goes, so with the connection
  // open the wait would run its full 15 s.
  client_.Close();
  if (service_) {
    int exitCode = 0;
    if (!service_->WaitForExit(15000, &exitCode)) {
      Error("the tether service did not end; stopping it");
    }
    // The last output has to be read before service_ is reset and the files are removed.
    EchoServiceOutput();
    service_.reset();
    std::remove((logPrefix_ + ".stdout").c_str());
    std::remove((logPrefix_ + ".stderr").c_str());
  }
}

// Maps a parsed command to its method and returns the exit code. "-" has no entry here and would
// end as an unknown command, so the caller has to deal with it.
int Controller::Run(const Command& command) {
  const std::string& name = command.name;
  if (name == "list") return List(false);
  if (name == "info") return Info();
  if (name == "connect") return Connect(false);
  if (name == "settings") return Settings();
  if (name == "capture") return CaptureCommand(command);
  if (name == "capture-info") return CaptureInfo();
  if (name == "watch") return Watch(command.watchSeconds);
  if (name == "disconnect") return Disconnect();
  if (name == "shutdown") return Shutdown();
  if (name == "tether") return TetherMode(command.tether);
  Error("unknown command \"" + name + "\"");
  return kExitUsage;
}

// Errors are told even when quiet. With JSON output they go to standard output as a line of their
// own, so that a program reading that stream sees them in order with the results.
void Controller::Error(const std::string& text) {
  EndProgressLine();
  Log(text);
  if (options_.json) {
    std::printf("%s\n", JsonLine("error").Text("message", text).str().c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "tetherctl: %s\n", text.c_str());
  }
}

// Goes to standard error in JSON mode too, which keeps standard output to results. Quiet silences
// the terminal but not the log.
void Controller::Progress(const std::string& text) {
  EndProgressLine();
  Log(text);
  if (!options_.quiet) std::fprintf(stderr, "tetherctl: %s\n", text.c_str());
}

void Controller::Log(const std::string& text) {
  if (debugLog_ == nullptr) return;
  std::fprintf(debugLog_, "%s %s\n", LogTime().c_str(), text.c_str());
  // Flushed line by line, so that the log is complete up to the last event if the program dies.
  std::fflush(debugLog_);
}

// The caller passes both forms and one is written. The flush lets a reader at the other end of a
// pipe see each result as it happens.
void Controller::Print(const std::string& text, const std::string& json) {
  EndProgressLine();
  std::printf("%s\n", options_.json ? json.c_str() : text.c_str());
  std::fflush(stdout);
}

// Lines the service we started wrote since the last look (its warnings).
void Controller::EchoServiceOutput() {
  // The output of a service that was already running can't be read, so WhyNoCamera has no warnings
  // to go by then.
  if (!service_) return;
  std::string err = service_->Stderr();
  // Stderr gives the whole text so far, and stderrSeen_ is how much of it was handled: with 120
  // bytes seen and 150 there, the last 30 are new.
  if (err.size() > stderrSeen_) {
    std::istringstream lines(err.substr(stderrSeen_));
    std::string line;
    while (std::getline(lines, line)) {
      std::fprintf(stderr, "service: %s\n", line.c_str());
      Log("service: " + line);
    }
    // Kept beyond printing, because WhyNoCamera searches it later, when the warning may be long
    // past.
    serviceWarnings_ += err.substr(stderrSeen_);
    stderrSeen_ = err.size();
  }
}

// A service that closes the connection before it said anything serves
// another client: that program holds the camera.
void Controller::ServiceGone() {
  // Sending and receiving can both find the connection lost; the flag makes the message appear
  // once.
  if (serviceGone_) return;
  serviceGone_ = true;
  // First, so that what the service said last stands above the error.
  EchoServiceOutput();
  Error(anyMessage_ ? "the tether service closed the connection"
                    : "the camera is in use by another program");
}

// Keeps what notifications tell that later commands wait for.
void Controller::Note(const ReceivedMessage& message, const std::string& type) {
  const values::AgLuaTE* data = message.messageData.get();
  if (watching_) {
    Print(Now() + "  " + MessageLine(type, data),
          JsonLine("notification").Text("notification", type).Fields(data).str());
  }
  if (type == "cameraSettingsChanged") {
    // A counter and not a flag, so that Settings can compare it with the count taken at connect.
    ++settingsReports_;
    // The latest exposure is kept and copied into a capture when that is announced, so later
    // changes don't alter what the capture records.
    exposure_ = {NumberText(NumberField(data, "isoSpeed")), StringField(data, "shutter"),
                 NumberText(NumberField(data, "aperture")), StringField(data, "whiteBalance")};
  } else if (type == "objectWasAdded") {
    // The service delivers one image at a time: an earlier one still open
    // is one it gave up.
    for (Capture& earlier : captures_) {
      if (earlier.complete || earlier.skipped) continue;
      earlier.skipped = true;
      skippedAny_ = true;
      EndProgressLine();
      const std::string path = OneSlash(earlier.announcedPath);
      Print("skipped " + path + ": the camera did not deliver it",
            JsonLine("skipped").Number("capture_id", earlier.id).Text("file_path", path).str());
    }
    Capture capture;
    // Completed finds the entry again by this id when the download ends.
    capture.id = static_cast<uint32_t>(NumberField(data, "capture_id"));
    capture.announcedPath = StringField(data, "file_name");
    capture.announcedSize = NumberField(data, "file_size");
    capture.sidecar = NumberField(data, "has_sidecar") != 0;
    capture.announcedAt = Clock::now();
    capture.exposure = exposure_;
    // Appended only after the loop above, which would otherwise mark the new image as skipped.
    captures_.push_back(capture);
    if (tethering_) DownloadProgress(captures_.back());
  } else if (type == "fileDownloadComplete") {
    Completed(static_cast<uint32_t>(NumberField(data, "capture_id")),
              StringField(data, "file_path"));
  } else if (type == "deviceRemoved" || type == "deviceAdded") {
    if (type == "deviceRemoved") {
      ++devicesRemoved_;
      // Keeps the number of arrivals at the moment of removal; devicesAdded_ above it later means
      // that a device has been attached since.
      addedAtRemoval_ = devicesAdded_;
      // An arrival doesn't set this again: a camera that comes back needs a new connect. Until
      // then Close has no session to end.
      connected_ = false;
    } else {
      ++devicesAdded_;
    }
    // Watching has already printed the notification above, so it isn't told twice.
    if (!watching_ && !tethering_) Progress(MessageLine(type, data));
  }
}

void Controller::Completed(uint32_t id, const std::string& path) {
  for (Capture& capture : captures_) {
    // Entries already complete are passed over, so two with the same id are completed in the order
    // of their announcement. An id that matches nothing is ignored.
    if (capture.id == id && !capture.complete) {
      capture.complete = true;
      capture.path = path;
      capture.completedAt = Clock::now();
      std::time_t t = std::time(nullptr);
      localtime_r(&t, &capture.completedLocal);
      return;
    }
  }
}

// Receives until done() holds, the time is up, the service goes away or a
// signal came (unless throughSignal). Replies are kept by id for Ask.
bool Controller::Pump(const std::function<bool()>& done, int64_t timeoutMs,
                      const std::string& waitingFor, bool throughSignal) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  bool told = false;
  // The condition is tested before signal, time and connection, so a wait whose goal is already
  // met succeeds even with a signal pending or no time left.
  while (!done()) {
    // Hooks are polled in every round, so they get attention during any wait.
    if (hooks_) hooks_->Poll();
    if (serviceGone_ || (PendingSignal() != 0 && !throughSignal)) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Said once, after 2 s, so that quick answers cause no chatter; an empty waitingFor keeps the
    // wait silent.
    if (!told && !waitingFor.empty() && now - start > std::chrono::seconds(2)) {
      Progress("waiting for " + waitingFor + "...");
      told = true;
    }
    // The cast cuts off fractions: 0.4 ms left would become 0, and the loop would spin without
    // waiting. One more makes it 1.
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    ReceivedMessage message;
    ReceiveResult result =
        client_.Receive(static_cast<int>(std::min<int64_t>(200, left)), &message);
    EchoServiceOutput();
    if (result == ReceiveResult::kTimeout) continue;
    if (result != ReceiveResult::kMessage) {
      ServiceGone();
      return false;
    }
    anyMessage_ = true;
    // A message without a text type can't be sorted and is dropped.
    if (message.messageType == nullptr ||
        message.messageType->getType() != values::kAgLuaTEStringType) {
      continue;
    }
    const std::string type =
        static_cast<values::AgLuaTEString*>(message.messageType.get())->getString();
    // Replies wait here for their request; everything else is a notification and is dealt with at
    // once, whatever the wait is for.
    if (type == "ok" || type == "shutdownComplete") {
      replies_.push_back(std::move(message));
    } else {
      Note(message, type);
    }
  }
  return true;
}

// Returns the id under which the reply will come, or -1 when the connection is lost; callers test
// for a negative id.
int32_t Controller::Send(const char* command) {
  int32_t id = nextId_++;
  if (!client_.SendRequest(id, command)) {
    ServiceGone();
    return -1;
  }
  return id;
}

std::optional<size_t> Controller::FindReply(int32_t id) const {
  for (size_t i = 0; i < replies_.size(); ++i) {
    if (replies_[i].messageId == id) return i;
  }
  return std::nullopt;
}

// Erasing shifts the replies behind it, so an index found earlier is no longer valid; Ask looks
// the barrier up anew for that reason.
std::unique_ptr<values::AgLuaTE> Controller::TakeReply(size_t index) {
  std::unique_ptr<values::AgLuaTE> data = std::move(replies_[index].messageData);
  replies_.erase(replies_.begin() + static_cast<std::ptrdiff_t>(index));
  return data;
}

// Sends command and a barrier behind it. The reply of command, or null when
// the service answered the barrier without answering command.
int Controller::Ask(const char* command, const std::string& waitingFor,
                    std::unique_ptr<values::AgLuaTE>* reply, bool withBarrier) {
  // Relies on the service answering in order. With ids 7 and 8, a reply to 8 while 7 has none
  // shows that 7 won't be answered, and no timeout has to pass to learn it.
  int32_t id = Send(command);
  int32_t barrier = withBarrier ? Send("getDeviceInfo") : -1;
  if (id < 0 || (withBarrier && barrier < 0)) return kExitNoService;
  bool answered =
      Pump([&] { return FindReply(id).has_value() || (withBarrier && FindReply(barrier)); },
           options_.timeoutMs, waitingFor);
  if (!answered) return Failed(waitingFor);
  if (auto index = FindReply(id)) {
    *reply = TakeReply(*index);
    if (withBarrier) {
      // Takes the barrier's reply out of the way, so that it doesn't pile up in replies_. If it
      // fails to come, that is no error, as the answer asked for is in hand.
      Pump([&] { return FindReply(barrier).has_value(); }, options_.timeoutMs, "");
      if (auto b = FindReply(barrier)) TakeReply(*b);
    }
  } else {
    // Pump succeeded and the command has no reply, so the barrier's must be there and the lookup
    // can't be empty.
    TakeReply(*FindReply(barrier));
    reply->reset();
  }
  return kExitOk;
}

// Turns a failed wait into an exit code, asking for the cause in order: a signal, a lost service,
// then time. A lost service was already reported by ServiceGone.
int Controller::Failed(const std::string& waitingFor) {
  if (const int signal = PendingSignal(); signal != 0) {
    Error("interrupted while waiting for " + waitingFor);
    // The shell's custom for a program ended by a signal: Ctrl-C is signal 2 and gives 130.
    return 128 + signal;
  }
  if (serviceGone_) return kExitNoService;
  Error("gave up waiting for " + waitingFor + " after " +
        NumberText(static_cast<double>(options_.timeoutMs) / 1000) + " s");
  return kExitTimedOut;
}

// Why listing or connecting found no camera, as far as can be told here: the
// service's own warnings first, then what the USB devices show.
std::string Controller::WhyNoCamera(bool connecting) {
  // Fetches the newest output first, since the warning may have been written just before the
  // reply.
  EchoServiceOutput();
  // The firmware warning counts only when connecting; a listing that finds nothing goes straight
  // to the USB check.
  if (connecting && serviceWarnings_.find(kFirmwareWarning) != std::string::npos) {
    return "the camera's firmware is too old; update it to the latest version";
  }
  std::string why = DiagnoseCameraAccess();
  if (!why.empty()) return why;
  return connecting ? "the camera could not be connected (it went away, or its firmware is not "
                      "supported)"
                    : "no supported camera found: check that exactly one KELVOR QX90 is "
                      "attached by its USB cable, switched on, with its USB mode set to PTP, "
                      "and that lsusb lists it";
}

}  // namespace tetherctl
