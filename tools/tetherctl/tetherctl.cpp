// tetherctl: the tether service driven by hand from a terminal or a script.
//
// The service serves one client and ends when that client goes away, so one
// tetherctl run is one plug-in session: its commands run in order over one
// connection. A request the service does not answer (no camera, a refused
// connection) is told apart from a slow answer without guessing at time: the
// service handles commands one at a time, so a "getDeviceInfo" sent right
// behind it is answered first exactly when the request got no answer.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"
#include "tools/tetherctl/value_text.h"

namespace tetherctl {
namespace {

using Clock = std::chrono::steady_clock;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoService = 2,
  kExitNoCamera = 3,
  kExitTimedOut = 4,
};

constexpr const char* kUsage = R"(usage: tetherctl [options] COMMAND [ARGS] [COMMAND [ARGS]...]

Drives the tether service; the commands run in order over one connection.
When no service is serving, tetherctl starts one, which ends with tetherctl.

commands:
  list                 the supported camera attached, if exactly one is
  info                 the current camera's name
  connect              open a tethering session with the camera
  settings             ISO, shutter, aperture and white balance (after a
                       connect, waits for the camera's first report)
  capture [N]          release N times (default 1); prints each file's path
                       and size once it is downloaded
  capture --hold S     release, wait S seconds, end the release (continuous
                       drive or bulb); prints every file that comes
  capture-info         the latest image: id, size, path
  watch [S]            print every notification as it comes, for S seconds
                       (default: until interrupted)
  disconnect           end the session (the camera leaves its vendor mode)
  shutdown             end the session and the service
  -                    read further commands from standard input, one a line

options:
  --json               one JSON object a line instead of text
  --timeout S          longest wait for the service or the camera (default 30)
  --service PATH       the service binary to start (default: tether_kelvor
                       beside tetherctl, then on PATH)
  --no-start           fail instead of starting a service
  --quiet              no progress lines on standard error

exit status: 0 done, 1 usage, 2 no service, 3 no camera or connection refused,
4 the camera did not deliver in time.
)";

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

struct Options {
  bool json = false;
  bool quiet = false;
  bool noStart = false;
  int timeoutMs = 30000;
  std::string service;
};

struct Capture {
  uint32_t id = 0;
  std::string announcedPath;
  double announcedSize = 0;
  bool sidecar = false;
  bool complete = false;
  std::string path;
};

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

std::string SelfDirectory() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// The service binary: --service, else beside tetherctl, else on PATH.
std::string FindService(const std::string& given) {
  if (!given.empty()) return given;
  std::string beside = SelfDirectory() + "/tether_kelvor";
  if (access(beside.c_str(), X_OK) == 0) return beside;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/tether_kelvor";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class Tether {
 public:
  explicit Tether(const Options& options) : options_(options) {}

  ~Tether() { Close(); }

  int Open() {
    std::string error;
    if (!tether_client::DefaultChannelDirectory(&dir_, &error)) {
      std::fprintf(stderr, "tetherctl: no channel directory: %s\n", error.c_str());
      return kExitNoService;
    }
    if (client_.Connect(dir_, 200)) return kExitOk;
    if (options_.noStart) {
      std::fprintf(stderr, "tetherctl: no tether service is serving in %s\n", dir_.c_str());
      return kExitNoService;
    }
    const std::string binary = FindService(options_.service);
    if (binary.empty()) {
      std::fprintf(stderr,
                   "tetherctl: no tether service is serving, and the service binary "
                   "tether_kelvor was not found (give it with --service PATH)\n");
      return kExitNoService;
    }
    if (access(binary.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "tetherctl: no tether service is serving, and the service binary %s "
                   "cannot be run\n", binary.c_str());
      return kExitNoService;
    }
    Progress("starting the tether service " + binary);
    logPrefix_ = dir_ + "/tetherctl-service";
    service_ = std::make_unique<tether_client::ServiceProcess>();
    if (!service_->Start(binary, dir_, logPrefix_) || !client_.Connect(dir_, 10000)) {
      std::fprintf(stderr, "tetherctl: the tether service %s did not start serving in %s\n",
                   binary.c_str(), dir_.c_str());
      EchoServiceOutput();
      return kExitNoService;
    }
    return kExitOk;
  }

  // A session this run opened is ended first: the service ends when its
  // client goes, but leaves the camera in its vendor mode. A service we
  // started is waited for.
  void Close() {
    if (connected_ && !serviceGone_) {
      interrupted = 0;
      Progress("ending the camera session");
      std::unique_ptr<AgLuaTE> ignored;
      Ask("disconnectDevice", "the camera to leave its session", &ignored, true);
      connected_ = false;
    }
    client_.Close();
    if (service_) {
      int exitCode = 0;
      if (!service_->WaitForExit(15000, &exitCode)) {
        std::fprintf(stderr, "tetherctl: the tether service did not end; stopping it\n");
      }
      EchoServiceOutput();
      service_.reset();
      std::remove((logPrefix_ + ".stdout").c_str());
      std::remove((logPrefix_ + ".stderr").c_str());
    }
  }

  int Run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "list") return List();
    if (command == "info") return Info();
    if (command == "connect") return Connect();
    if (command == "settings") return Settings();
    if (command == "capture") return CaptureCommand(args);
    if (command == "capture-info") return CaptureInfo();
    if (command == "watch") return Watch(args);
    if (command == "disconnect") return Disconnect();
    if (command == "shutdown") return Shutdown();
    std::fprintf(stderr, "tetherctl: unknown command \"%s\"\n%s", command.c_str(), kUsage);
    return kExitUsage;
  }

 private:
  void Progress(const std::string& text) {
    if (!options_.quiet) std::fprintf(stderr, "tetherctl: %s\n", text.c_str());
  }

  void Print(const std::string& text, const std::string& json) {
    std::printf("%s\n", options_.json ? json.c_str() : text.c_str());
    std::fflush(stdout);
  }

  // Lines the service we started wrote since the last look (its warnings).
  void EchoServiceOutput() {
    if (!service_) return;
    std::string err = service_->Stderr();
    if (err.size() > stderrSeen_) {
      std::istringstream lines(err.substr(stderrSeen_));
      std::string line;
      while (std::getline(lines, line)) std::fprintf(stderr, "service: %s\n", line.c_str());
      stderrSeen_ = err.size();
    }
  }

  void ServiceGone() {
    EchoServiceOutput();
    std::fprintf(stderr, "tetherctl: the tether service closed the connection\n");
    serviceGone_ = true;
  }

  // Keeps what notifications tell that later commands wait for.
  void Note(const ReceivedMessage& message, const std::string& type) {
    const AgLuaTE* data = message.messageData.get();
    if (watching_) {
      Print(Now() + "  " + MessageLine(type, data),
            MessageJson(message.messageId, type, data));
    }
    if (type == "cameraSettingsChanged") {
      ++settingsReports_;
    } else if (type == "objectWasAdded") {
      Capture capture;
      capture.id = static_cast<uint32_t>(NumberField(data, "capture_id"));
      capture.announcedPath = StringField(data, "file_name");
      capture.announcedSize = NumberField(data, "file_size");
      capture.sidecar = NumberField(data, "has_sidecar") != 0;
      captures_.push_back(capture);
    } else if (type == "fileDownloadComplete") {
      uint32_t id = static_cast<uint32_t>(NumberField(data, "capture_id"));
      for (Capture& capture : captures_) {
        if (capture.id == id && !capture.complete) {
          capture.complete = true;
          capture.path = StringField(data, "file_path");
          break;
        }
      }
    } else if ((type == "deviceRemoved" || type == "deviceAdded") && !watching_) {
      Progress(MessageLine(type, data));
    }
  }

  // Receives until done() holds, the time is up or the service goes away.
  // Replies are kept by id for Await.
  bool Pump(const std::function<bool()>& done, int timeoutMs, const std::string& waitingFor) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    bool told = false;
    while (!done()) {
      if (serviceGone_ || interrupted) return false;
      auto now = Clock::now();
      if (now >= deadline) return false;
      if (!told && !waitingFor.empty() && now - start > std::chrono::seconds(2)) {
        Progress("waiting for " + waitingFor + "...");
        told = true;
      }
      int slice = static_cast<int>(std::min<int64_t>(
          200, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
      ReceivedMessage message;
      ReceiveResult result = client_.Receive(slice, &message);
      EchoServiceOutput();
      if (result == ReceiveResult::kTimeout) continue;
      if (result != ReceiveResult::kMessage) {
        ServiceGone();
        return false;
      }
      if (message.messageType == nullptr ||
          message.messageType->getType() != AgLuaTEStringType) {
        continue;
      }
      const std::string type = static_cast<AgLuaTEString*>(message.messageType.get())->getString();
      if (type == "ok" || type == "shutdownComplete") {
        replies_.push_back(std::move(message));
      } else {
        Note(message, type);
      }
    }
    return true;
  }

  int32_t Send(const char* command) {
    int32_t id = nextId_++;
    if (!client_.SendRequest(id, command)) {
      ServiceGone();
      return -1;
    }
    return id;
  }

  // Index of the reply with this id among the kept replies.
  std::optional<size_t> FindReply(int32_t id) const {
    for (size_t i = 0; i < replies_.size(); ++i) {
      if (replies_[i].messageId == id) return i;
    }
    return std::nullopt;
  }

  std::unique_ptr<AgLuaTE> TakeReply(size_t index) {
    std::unique_ptr<AgLuaTE> data = std::move(replies_[index].messageData);
    replies_.erase(replies_.begin() + static_cast<std::ptrdiff_t>(index));
    return data;
  }

  // Sends command and a barrier behind it. The reply of command, or null
  // when the service answered the barrier without answering command.
  int Ask(const char* command, const std::string& waitingFor, std::unique_ptr<AgLuaTE>* reply,
          bool withBarrier) {
    int32_t id = Send(command);
    int32_t barrier = withBarrier ? Send("getDeviceInfo") : -1;
    if (id < 0 || (withBarrier && barrier < 0)) return kExitNoService;
    bool answered = Pump(
        [&] { return FindReply(id).has_value() || (withBarrier && FindReply(barrier)); },
        options_.timeoutMs, waitingFor);
    if (!answered) return Failed(waitingFor);
    if (auto index = FindReply(id)) {
      *reply = TakeReply(*index);
      if (withBarrier) {
        Pump([&] { return FindReply(barrier).has_value(); }, options_.timeoutMs, "");
        if (auto b = FindReply(barrier)) TakeReply(*b);
      }
    } else {
      TakeReply(*FindReply(barrier));
      reply->reset();
    }
    return kExitOk;
  }

  int Failed(const std::string& waitingFor) {
    if (interrupted) {
      std::fprintf(stderr, "tetherctl: interrupted while waiting for %s\n", waitingFor.c_str());
      return kExitTimedOut;
    }
    if (serviceGone_) return kExitNoService;
    std::fprintf(stderr, "tetherctl: gave up waiting for %s after %d s\n", waitingFor.c_str(),
                 options_.timeoutMs / 1000);
    return kExitTimedOut;
  }

  int List() {
    std::unique_ptr<AgLuaTE> reply;
    int rc = Ask("listDevices", "the camera list", &reply, true);
    if (rc != kExitOk) return rc;
    if (!reply) {
      std::fprintf(stderr,
                   "tetherctl: no supported camera found (none, or more than one, is attached in "
                   "PTP mode)\n");
      return kExitNoCamera;
    }
    const AgLuaTE* devices = nullptr;
    if (reply->getType() == AgLuaTETableType) {
      devices = static_cast<AgLuaTETable*>(reply.get())->elementForKey("devices");
    }
    const AgLuaTE* camera = nullptr;
    if (devices != nullptr && devices->getType() == AgLuaTETableType) {
      camera = static_cast<const AgLuaTETable*>(devices)->elementForKey(1);
    }
    Print("camera: " + StringField(camera, "name") + " (device id " +
              StringField(camera, "device_id") + ", serial " +
              NumberText(NumberField(camera, "serialNumber")) + ")",
          ToJson(reply.get()));
    return kExitOk;
  }

  int Info() {
    std::unique_ptr<AgLuaTE> reply;
    int rc = Ask("getDeviceInfo", "the camera name", &reply, false);
    if (rc != kExitOk) return rc;
    std::string name = StringField(reply.get(), "camera_name");
    Print("camera name: " + (name.empty() ? std::string("(no camera found yet)") : name),
          ToJson(reply.get()));
    return kExitOk;
  }

  int Connect() {
    std::unique_ptr<AgLuaTE> reply;
    int rc = Ask("connectDevice", "the camera to open its session", &reply, true);
    if (rc != kExitOk) return rc;
    if (!reply) {
      std::fprintf(stderr,
                   "tetherctl: the camera could not be connected (no camera listed, it went "
                   "away, or its firmware is not supported)\n");
      return kExitNoCamera;
    }
    connected_ = true;
    settingsAtConnect_ = settingsReports_;
    Print("connected: " + StringField(reply.get(), "camera_name"), ToJson(reply.get()));
    return kExitOk;
  }

  int Settings() {
    // Right after connecting the service still holds the values of an empty
    // record; its first refresh comes some ten polls later.
    if (connected_ && settingsReports_ == settingsAtConnect_) {
      Pump([&] { return settingsReports_ > settingsAtConnect_; }, options_.timeoutMs,
           "the camera's first settings report");
    }
    std::unique_ptr<AgLuaTE> reply;
    int rc = Ask("getCameraSettings", "the settings", &reply, false);
    if (rc != kExitOk) return rc;
    Print(MessageLine("ok", reply.get()), ToJson(reply.get()));
    return kExitOk;
  }

  int CaptureInfo() {
    std::unique_ptr<AgLuaTE> reply;
    int rc = Ask("getCaptureInfo", "the capture information", &reply, false);
    if (rc != kExitOk) return rc;
    std::string path = StringField(reply.get(), "szFileName");
    Print("capture " + NumberText(NumberField(reply.get(), "capture_id")) + ", " +
              NumberText(NumberField(reply.get(), "size")) + " bytes, " +
              (path.empty() ? std::string("(no image yet)") : path),
          ToJson(reply.get()));
    return kExitOk;
  }

  void PrintCapture(const Capture& capture) {
    std::error_code error;
    auto size = std::filesystem::file_size(capture.path, error);
    std::string sizeText = error ? std::string("missing") : std::to_string(size);
    Print(capture.path + "  " + sizeText + " bytes" + (capture.sidecar ? "  (RAW+JPEG)" : ""),
          "{\"capture_id\":" + std::to_string(capture.id) + ",\"file_path\":" +
              JsonString(capture.path) +
              ",\"file_size\":" + (error ? std::string("null") : sizeText) +
              ",\"has_sidecar\":" + (capture.sidecar ? "1" : "0") + "}");
  }

  // Waits for the next image after those already printed to be announced and
  // downloaded, then prints it. False when none came in timeoutMs.
  bool NextImage(int timeoutMs, const std::string& waitingFor) {
    size_t index = printed_;
    bool ok = Pump([&] { return captures_.size() > index; }, timeoutMs, waitingFor) &&
              Pump([&] { return captures_[index].complete; }, timeoutMs,
                   "the download of " + captures_[index].announcedPath);
    if (!ok) return false;
    PrintCapture(captures_[index]);
    printed_ = index + 1;
    return true;
  }

  int CaptureCommand(const std::vector<std::string>& args) {
    int count = 1;
    double holdSeconds = -1;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--hold" && i + 1 < args.size()) {
        holdSeconds = std::atof(args[++i].c_str());
      } else {
        count = std::atoi(args[i].c_str());
      }
    }
    if (count < 1) {
      std::fprintf(stderr, "tetherctl: capture wants a count of 1 or more\n");
      return kExitUsage;
    }
    printed_ = captures_.size();
    if (holdSeconds >= 0) return Hold(holdSeconds);
    for (int shot = 1; shot <= count; ++shot) {
      const size_t before = captures_.size();
      if (Send("doCapture") < 0) return kExitNoService;
      std::string what = "image " + std::to_string(shot) + " of " + std::to_string(count);
      if (!NextImage(options_.timeoutMs, what)) return Failed(what);
      // A RAW+JPEG shot brings its second file through a later poll.
      if (captures_[before].sidecar &&
          !NextImage(options_.timeoutMs, "the second file of image " + std::to_string(shot))) {
        return Failed("the second file of image " + std::to_string(shot));
      }
    }
    return kExitOk;
  }

  // A continuous or bulb release: started, held, ended; then every file it
  // made, until none has come for a few seconds.
  int Hold(double seconds) {
    const size_t startPrinted = printed_;
    if (Send("doCapture") < 0) return kExitNoService;
    Progress("holding the release for " + NumberText(seconds) + " s");
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (Clock::now() < end && !serviceGone_ && !interrupted) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      NextImage(std::max(left, 1), "");
    }
    if (Send("doCapture") < 0) return kExitNoService;
    // A bulb exposure's image comes only now; a continuous burst may be done.
    if (printed_ == startPrinted && !NextImage(options_.timeoutMs, "the image of the release")) {
      return Failed("the image of the release");
    }
    while (NextImage(3000, "")) {
    }
    return serviceGone_ ? kExitNoService : kExitOk;
  }

  int Watch(const std::vector<std::string>& args) {
    int seconds = args.empty() ? -1 : std::atoi(args[0].c_str());
    watching_ = true;
    const int forever = 365 * 24 * 3600;
    Pump([] { return false; }, (seconds < 0 ? forever : seconds) * 1000, "");
    watching_ = false;
    // Ctrl-C ends the watch, not the commands after it.
    interrupted = 0;
    return serviceGone_ ? kExitNoService : kExitOk;
  }

  int Disconnect() {
    // The barrier's answer comes once the session has ended.
    std::unique_ptr<AgLuaTE> reply;
    int rc = Ask("disconnectDevice", "the camera to leave its session", &reply, true);
    if (rc != kExitOk) return rc;
    connected_ = false;
    Print("disconnected", "{\"disconnected\":1}");
    return kExitOk;
  }

  int Shutdown() {
    int32_t id = Send("shutdown");
    if (id < 0) return kExitNoService;
    bool done = Pump([&] { return FindReply(id).has_value(); }, options_.timeoutMs,
                     "the service to shut down");
    if (!done) return Failed("the service to shut down");
    connected_ = false;
    Print("service shut down", "{\"shutdownComplete\":1}");
    return kExitOk;
  }

  Options options_;
  std::string dir_;
  std::string logPrefix_;
  tether_client::PluginClient client_;
  std::unique_ptr<tether_client::ServiceProcess> service_;
  size_t stderrSeen_ = 0;
  bool serviceGone_ = false;
  int32_t nextId_ = 1;
  std::deque<ReceivedMessage> replies_;
  std::deque<Capture> captures_;
  size_t printed_ = 0;
  int settingsReports_ = 0;
  int settingsAtConnect_ = 0;
  bool connected_ = false;
  bool watching_ = false;
};

bool IsCommand(const std::string& word) {
  static const char* const kCommands[] = {"list",         "info",  "connect",    "settings",
                                          "capture",      "watch", "disconnect", "shutdown",
                                          "capture-info", "-"};
  for (const char* command : kCommands) {
    if (word == command) return true;
  }
  return false;
}

// Splits words into commands with their arguments.
std::vector<std::vector<std::string>> Group(const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> commands;
  for (const std::string& word : words) {
    if (IsCommand(word) || commands.empty()) {
      commands.push_back({word});
    } else {
      commands.back().push_back(word);
    }
  }
  return commands;
}

int Main(int argc, char** argv) {
  Options options;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--no-start") {
      options.noStart = true;
    } else if (arg == "--timeout" && i + 1 < argc) {
      options.timeoutMs = static_cast<int>(std::atof(argv[++i]) * 1000);
    } else if (arg == "--service" && i + 1 < argc) {
      options.service = argv[++i];
    } else if (arg == "--version") {
      std::printf("tetherctl %s\n", TK_VERSION);
      return kExitOk;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && (words.empty() ||
                                                                   words.back() != "capture")) {
      std::fprintf(stderr, "tetherctl: unknown option %s\n%s", arg.c_str(), kUsage);
      return kExitUsage;
    } else {
      words.push_back(arg);
    }
  }
  auto commands = Group(words);
  if (commands.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  for (const auto& command : commands) {
    if (!IsCommand(command[0])) {
      std::fprintf(stderr, "tetherctl: unknown command \"%s\"\n%s", command[0].c_str(), kUsage);
      return kExitUsage;
    }
  }

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Tether tether(options);
  int rc = tether.Open();
  if (rc != kExitOk) return rc;
  std::deque<std::vector<std::string>> pending(commands.begin(), commands.end());
  while (!pending.empty()) {
    std::vector<std::string> command = pending.front();
    pending.pop_front();
    if (command[0] == "-") {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> lineWords;
        std::string word;
        while (in >> word) lineWords.push_back(word);
        if (lineWords.empty()) continue;
        for (const auto& c : Group(lineWords)) {
          rc = tether.Run(c[0], std::vector<std::string>(c.begin() + 1, c.end()));
          if (rc == kExitNoService) return rc;
        }
      }
      continue;
    }
    rc = tether.Run(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
    if (rc != kExitOk) return rc;
    if (command[0] == "shutdown") break;
  }
  return kExitOk;
}

}  // namespace
}  // namespace tetherctl

int main(int argc, char** argv) { return tetherctl::Main(argc, argv); }
