// One tetherctl run's connection to the tether service, and the commands it
// runs over it. The service serves one client and ends when that client goes
// away, so one run is one plug-in session.
//
// A request the service does not answer (no camera, a refused connection) is
// told apart from a slow answer without guessing at time: the service handles
// commands one at a time, so a "getDeviceInfo" sent right behind it is
// answered first exactly when the request got no answer.
//
// Everything here runs on the main thread; the signal handler only notes
// its signal, which the waits look at.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_CONTROLLER_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_CONTROLLER_H_

#include <csignal>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"
#include "tools/tetherctl/arguments.h"
#include "tools/tetherctl/hook_script.h"
#include "tools/tetherctl/tether_observer.h"
#include "values/ag_lua_te.h"

namespace tetherctl {

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,
  kExitNoService = 2,
  kExitNoCamera = 3,
  kExitTimedOut = 4,
  kExitNotSaved = 5,
};

// The signal that asks tetherctl to end (SIGINT, SIGTERM), or 0. NoteSignal
// only stores.
int PendingSignal();
void NoteSignal(int signal);
void ClearPendingSignal();
// The handler of SIGINT, SIGTERM, SIGUSR1 and SIGUSR2: it only counts.
void OnSignal(int signal);
// How many times SIGINT or SIGTERM came: a second one abandons a download.
int Interrupts();
// SIGUSR1 since the last call: releases of the shutter asked for.
int TakeReleaseRequests();
bool ReleaseRequested();
// SIGUSR2 came: tethering ends once the download in progress is saved.
bool FinishRequested();

using Clock = std::chrono::steady_clock;

// One image the camera announced ("objectWasAdded") and, once
// "fileDownloadComplete" came, where the service put it.
struct Capture {
  uint32_t id = 0;
  std::string announcedPath;
  double announcedSize = 0;
  bool sidecar = false;
  bool complete = false;
  // The next image was announced first: the service gave this one up.
  bool skipped = false;
  bool handled = false;  // tether: saved, kept after a failed move, or skipped
  std::string path;
  Clock::time_point announcedAt;
  Clock::time_point completedAt;
  std::tm completedLocal{};
  Exposure exposure;  // the camera's last report before the announcement
};

// Why settings cannot be tethered with (the output folder, the hook), in a
// plain line; empty when they can. Creates the output folder.
std::string CheckTetherSettings(const TetherSettings& settings);

class Controller {
 public:
  explicit Controller(Options options) : options_(std::move(options)) {}
  ~Controller() { Close(); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Connects to the service serving, or starts one. An exit code.
  int Open();
  // Ends the session this run opened, then the service this run started.
  void Close();
  int Run(const Command& command);

  // A failure, as a line on standard error or, with --json, an "error" line.
  void Error(const std::string& text);
  // --debug-logfile: every diagnostic line also goes to log, time-stamped.
  void SetDebugLog(FILE* log) { debugLog_ = log; }

 private:
  void Progress(const std::string& text);
  void Log(const std::string& text);
  void Print(const std::string& text, const std::string& json);
  void EchoServiceOutput();
  void ServiceGone();
  void Note(const tether_client::ReceivedMessage& message, const std::string& type);
  void Completed(uint32_t id, const std::string& path);
  bool Pump(const std::function<bool()>& done, int64_t timeoutMs, const std::string& waitingFor,
            bool throughSignal = false);
  int32_t Send(const char* command);
  std::optional<size_t> FindReply(int32_t id) const;
  std::unique_ptr<values::AgLuaTE> TakeReply(size_t index);
  int Ask(const char* command, const std::string& waitingFor,
          std::unique_ptr<values::AgLuaTE>* reply, bool withBarrier);
  int Failed(const std::string& waitingFor);
  std::string WhyNoCamera(bool connecting);

  int List(bool quietly);
  int Info();
  int Connect(bool quietly);
  // kExitOk with a camera session open, else an error told and its exit code.
  int NeedConnected();
  int Settings();
  int CaptureInfo();
  void PrintCapture(const Capture& capture);
  bool NextImage(int64_t timeoutMs, const std::string& waitingFor);
  int CaptureCommand(const Command& command);
  int Hold(double seconds);
  int Watch(double seconds);
  int Disconnect();
  int Shutdown();

  // tether_mode.cpp
  int TetherMode(const TetherSettings& settings);
  struct Shoot;
  int TetherSession(Shoot* shoot);
  bool ShootStep(Shoot* shoot);
  void SaveReadyImages(Shoot* shoot);
  void FinishDownloadInProgress(Shoot* shoot);
  int WaitForCamera();
  bool SaveImage(Shoot* shoot, Capture* capture);
  void DownloadProgress(const Capture& capture);
  void UpdateDownloadProgress(const Shoot& shoot);
  void EndProgressLine();
  void Hook(const char* action, const std::string& argument);
  int StartHooks(const TetherSettings& settings);
  void EndHooks(HookRunner::Clock::time_point deadline);
  bool TetherEnding() const;
  void TellFrames(const Shoot& shoot);

  Options options_;
  std::string dir_;
  std::string logPrefix_;
  tether_client::PluginClient client_;
  std::unique_ptr<tether_client::ServiceProcess> service_;
  size_t stderrSeen_ = 0;
  std::string serviceWarnings_;  // the lines the service we started wrote
  bool serviceGone_ = false;
  bool anyMessage_ = false;  // the service has sent something on this connection
  bool skippedAny_ = false;
  int32_t nextId_ = 1;
  std::deque<tether_client::ReceivedMessage> replies_;
  std::deque<Capture> captures_;
  size_t printed_ = 0;
  int settingsReports_ = 0;
  Exposure exposure_;
  int settingsAtConnect_ = 0;
  int devicesRemoved_ = 0;
  int devicesAdded_ = 0;
  int addedAtRemoval_ = 0;
  bool listed_ = false;
  bool connected_ = false;
  bool watching_ = false;
  bool tethering_ = false;
  Clock::time_point tetherEnd_ = Clock::time_point::max();  // --duration
  std::unique_ptr<HookRunner> hooks_;
  FILE* debugLog_ = nullptr;
  // On a terminal, the download's progress line is rewritten in place; it
  // is open (no newline yet) while this holds its text.
  std::string progressLine_;
  const Capture* progressOf_ = nullptr;
};

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_CONTROLLER_H_
