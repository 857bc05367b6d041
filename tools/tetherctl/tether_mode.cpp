// `tetherctl tether`: every image the camera delivers, from its own shutter
// button or from releases at an interval, moved into the output folder under
// a name of the photographer's pattern, never overwriting; a hook script at
// each step; through an unplugged cable and back.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tools/tetherctl/controller.h"
#include "tools/tetherctl/file_naming.h"
#include "tools/tetherctl/hook_script.h"
#include "tools/tetherctl/image_move.h"
#include "tools/tetherctl/output_folder.h"
#include "tools/tetherctl/value_text.h"
#include "tools/tetherctl/viewer/viewer.h"

namespace tetherctl {

namespace fs = std::filesystem;

struct Controller::Shoot {
  explicit Shoot(const TetherSettings& s) : settings(s) {}
  const TetherSettings& settings;
  std::string outputDir;  // absolute, for the hook's ARGUMENT
  int64_t delivered = 0;  // saved, kept where they were after a failed move, or skipped
  long saved = 0;
  long nextNumber = 1;  // %n
  bool anyKept = false;
  int64_t releases = 0;
  Clock::time_point nextRelease;
  size_t firstOpen = 0;                // captures_ before this index are handled
  size_t sessionStart = 0;             // the first capture of the current connection
  TetherObserver* observer = nullptr;  // the viewer, with --view
};

namespace {

// After SIGINT or SIGTERM, what hooks are still to run get this long once
// the download in progress is saved (the session's end runs meanwhile).
constexpr auto kHookGraceAfterSignal = std::chrono::seconds(4);

Clock::duration Duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t UnixMs(Clock::time_point t) {
  const auto now = std::chrono::system_clock::now() + (t - Clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

std::string CheckTetherSettings(const TetherSettings& settings) {
  std::string problem = PrepareOutputFolder(settings.outputDir);
  if (problem.empty() && !settings.hookScript.empty())
    problem = CheckHookScript(settings.hookScript);
  return problem;
}

int Controller::TetherMode(const TetherSettings& settings) {
  if (std::string problem = CheckTetherSettings(settings); !problem.empty()) {
    Error(problem);
    return kExitUsage;
  }
  Shoot shoot{settings};
  std::unique_ptr<viewer::Viewer> view;
  if (settings.view) {
    view = std::make_unique<viewer::Viewer>();
    std::string url;
    std::string why;
    if (!view->Start(settings.viewAddress, &url, &why)) {
      Error(why);
      return kExitUsage;
    }
    if (options_.json) {
      Print("", JsonLine("viewer").Text("url", url).str());
    } else {
      std::fprintf(stderr, "tetherctl: the viewer is at %s\n", url.c_str());
    }
    shoot.observer = view.get();
  }
  std::error_code error;
  shoot.outputDir = fs::absolute(settings.outputDir, error).lexically_normal().string();
  if (error) shoot.outputDir = settings.outputDir;
  while (shoot.outputDir.size() > 1 && shoot.outputDir.back() == '/') shoot.outputDir.pop_back();
  shoot.nextNumber = settings.fileNumber > 0
                         ? static_cast<long>(settings.fileNumber)
                         : HighestNumber(settings.filePattern, FolderNames(shoot.outputDir)) + 1;
  if (int rc = StartHooks(settings); rc != kExitOk) return rc;
  if (settings.durationSeconds > 0) tetherEnd_ = Clock::now() + Duration(settings.durationSeconds);
  tethering_ = true;
  int rc = TetherSession(&shoot);
  tethering_ = false;
  if (shoot.observer != nullptr) shoot.observer->CameraStateChanged(CameraState::kRemoved);
  const auto hookDeadline = PendingSignal() != 0 ? Clock::now() + kHookGraceAfterSignal
                                                 : HookRunner::Clock::time_point::max();
  Close();
  Hook("stop", "");
  EndHooks(hookDeadline);
  if (const int signal = PendingSignal(); signal != 0) return 128 + signal;
  if (rc == kExitOk && shoot.anyKept) return kExitNotSaved;
  return rc;
}

// The init hook runs before the camera is touched; when it fails, tethering
// does not start.
int Controller::StartHooks(const TetherSettings& settings) {
  if (settings.hookScript.empty()) return kExitOk;
  hooks_ = std::make_unique<HookRunner>(settings.hookScript, Duration(settings.hookTimeoutSeconds),
                                        [this](const std::string& line) { Error(line); });
  const std::string failure = hooks_->RunNow("init", "", [] { return PendingSignal() != 0; });
  if (failure.empty()) return kExitOk;
  Error(failure + "; tethering does not start");
  hooks_.reset();
  return PendingSignal() != 0 ? 128 + PendingSignal() : kExitUsage;
}

void Controller::EndHooks(HookRunner::Clock::time_point deadline) {
  if (!hooks_) return;
  hooks_->Drain(deadline);
  hooks_.reset();
}

bool Controller::TetherEnding() const { return FinishRequested() || Clock::now() >= tetherEnd_; }

int Controller::TetherSession(Shoot* shoot) {
  shoot->firstOpen = captures_.size();
  int rc = Connect(false);
  if (rc != kExitOk) return rc;
  shoot->sessionStart = captures_.size();
  Hook("start", "");
  shoot->nextRelease = Clock::now();
  if (shoot->observer != nullptr) shoot->observer->CameraStateChanged(CameraState::kConnected);
  while (shoot->settings.frames == 0 || shoot->delivered < shoot->settings.frames) {
    if (PendingSignal() != 0 || TetherEnding()) {
      FinishDownloadInProgress(shoot);
      return kExitOk;
    }
    if (!connected_) {
      if (shoot->observer != nullptr) {
        shoot->observer->CameraStateChanged(CameraState::kReconnecting);
      }
      rc = WaitForCamera();
      if (rc != kExitOk) return rc;
      shoot->sessionStart = captures_.size();
      shoot->nextRelease = Clock::now();
      if (shoot->observer != nullptr) shoot->observer->CameraStateChanged(CameraState::kConnected);
    }
    if (!ShootStep(shoot)) return serviceGone_ ? kExitNoService : kExitOk;
  }
  // The frames are in; the other file of a RAW+JPEG shot is not left behind.
  FinishDownloadInProgress(shoot);
  return serviceGone_ ? kExitNoService : kExitOk;
}

// One release when one is due, then a wait for news from the camera of at
// most a second; then every image downloaded meanwhile is saved.
bool Controller::ShootStep(Shoot* shoot) {
  const TetherSettings& s = shoot->settings;
  const bool interval = s.intervalSeconds > 0;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.intervalSeconds));
  // A RAW+JPEG shot brings two images: no release beyond the frames wanted.
  const int64_t perShot = !captures_.empty() && captures_.back().sidecar ? 2 : 1;
  const bool releasesLeft = s.frames == 0 || shoot->releases * perShot < s.frames;
  // SIGUSR1, or the viewer's release button: a release now, whatever the interval.
  int asked = TakeReleaseRequests();
  if (shoot->observer != nullptr && shoot->observer->TakeReleaseRequest()) ++asked;
  for (; asked > 0; --asked) {
    if (Send("doCapture") < 0) return false;
    ++shoot->releases;
  }
  if (interval && releasesLeft && Clock::now() >= shoot->nextRelease) {
    if (Send("doCapture") < 0) return false;
    ++shoot->releases;
    shoot->nextRelease = std::max(shoot->nextRelease + period, Clock::now());
    TellFrames(*shoot);
  }
  int64_t waitMs = 1000;
  if (interval && releasesLeft) {
    const auto untilRelease = shoot->nextRelease - Clock::now();
    waitMs = std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(untilRelease).count(), 1, 1000);
  }
  if (tetherEnd_ != Clock::time_point::max()) {
    const auto untilEnd = tetherEnd_ - Clock::now();
    waitMs = std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(untilEnd).count() + 1, 1, waitMs);
  }
  auto ready = [&] {
    for (size_t i = shoot->firstOpen; i < captures_.size(); ++i) {
      const Capture& c = captures_[i];
      if ((c.complete || c.skipped) && !c.handled) return true;
    }
    return !connected_ || TetherEnding() || ReleaseRequested() ||
           (shoot->observer != nullptr && shoot->observer->ReleaseRequested());
  };
  Pump(ready, waitMs, "");
  if (serviceGone_) return false;
  UpdateDownloadProgress(*shoot);
  SaveReadyImages(shoot);
  return true;
}

void Controller::SaveReadyImages(Shoot* shoot) {
  for (size_t i = shoot->firstOpen; i < captures_.size(); ++i) {
    Capture& capture = captures_[i];
    if (capture.handled) continue;
    if (capture.skipped) {
      // Counted as a frame, as an image kept after a failed move is.
      capture.handled = true;
      ++shoot->delivered;
      shoot->anyKept = true;
    } else if (capture.complete) {
      SaveImage(shoot, &capture);
    }
  }
  while (shoot->firstOpen < captures_.size() && captures_[shoot->firstOpen].handled) {
    ++shoot->firstOpen;
  }
}

// At the end (Ctrl-C, or the frames in): between two images at once; during
// a download, once that image is saved. A second Ctrl-C abandons it.
void Controller::FinishDownloadInProgress(Shoot* shoot) {
  auto pending = [&] {
    for (size_t i = std::max(shoot->firstOpen, shoot->sessionStart); i < captures_.size(); ++i) {
      if (!captures_[i].complete && !captures_[i].skipped) return true;
    }
    return false;
  };
  if (connected_ && pending()) {
    Progress(PendingSignal() == SIGINT
                 ? "finishing the download in progress; press Ctrl-C again to abandon the download"
                 : "finishing the download in progress");
    Pump([&] { return !pending() || !connected_ || Interrupts() >= 2; }, options_.timeoutMs,
         "the download", true);
  }
  if (Interrupts() >= 2 && connected_) {
    for (size_t i = std::max(shoot->firstOpen, shoot->sessionStart); i < captures_.size(); ++i) {
      Capture& capture = captures_[i];
      if (capture.complete || capture.skipped) continue;
      capture.handled = true;
      Error("the download of " + fs::path(capture.announcedPath).filename().string() +
            " was abandoned; the image stays on the camera for the next session");
    }
  }
  SaveReadyImages(shoot);
}

int Controller::WaitForCamera() {
  Print("camera unplugged; waiting for it to come back", JsonLine("camera_removed").str());
  for (;;) {
    Pump([&] { return devicesAdded_ > addedAtRemoval_ || TetherEnding(); },
         static_cast<int64_t>(kMaxSeconds) * 1000, "");
    if (serviceGone_) return kExitNoService;
    if (PendingSignal() != 0 || TetherEnding()) return kExitOk;
    addedAtRemoval_ = devicesAdded_;
    int rc = Connect(false);
    if (rc == kExitOk || rc == kExitNoService) return rc;
    if (PendingSignal() != 0) return kExitOk;
    Progress("waiting for the camera again");
  }
}

bool Controller::SaveImage(Shoot* shoot, Capture* capture) {
  capture->handled = true;
  ++shoot->delivered;
  // The service joins its folder and the name as they come ("/tmp//x").
  capture->path = OneSlash(capture->path);
  NameSource source{fs::path(capture->path).filename().string(), shoot->nextNumber,
                    capture->completedLocal};
  std::string name;
  std::string error;
  std::string path;
  bool moved = false;
  if (!ExpandFilePattern(shoot->settings.filePattern, source, &name, &error)) {
    // A failed move says where the image stays; a name that cannot be made does not.
    error += "; the image stays at " + capture->path;
  } else {
    moved =
        MoveImage(capture->path, shoot->outputDir, name, shoot->settings.overwrite, &path, &error);
  }
  if (!moved) {
    Error(error);
    shoot->anyKept = true;
    return false;
  }
  ++shoot->saved;
  ++shoot->nextNumber;
  std::error_code sizeError;
  const double bytes = static_cast<double>(fs::file_size(path, sizeError));
  const double seconds = Seconds(capture->completedAt - capture->announcedAt);
  EndProgressLine();
  const double rate = seconds > 0 ? bytes / seconds / 1e6 : 0;
  const std::string downloaded = "downloaded " + source.cameraFileName + "  " + NumberText(bytes) +
                                 " bytes in " + Fixed(seconds, 2) + " s (" + Fixed(rate, 1) +
                                 " MB/s)";
  Log(downloaded);
  if (!options_.quiet) std::fprintf(stderr, "tetherctl: %s\n", downloaded.c_str());
  const std::string shown =
      OneSlash(shoot->settings.outputDir + "/" + fs::path(path).filename().string());
  Print("saved " + shown + "  " + NumberText(bytes) + " bytes  " + Fixed(seconds, 2) + " s",
        JsonLine("saved")
            .Number("capture_id", capture->id)
            .Text("file_path", path)
            .Number("file_size", bytes)
            .Number("seconds", seconds)
            .Number("number", static_cast<double>(shoot->saved))
            .str());
  if (shoot->observer != nullptr) {
    shoot->observer->ImageLanded({capture->id, path, source.cameraFileName, capture->sidecar, bytes,
                                  UnixMs(capture->completedAt), capture->exposure});
    TellFrames(*shoot);
  }
  Hook("download", path);
  return true;
}

void Controller::TellFrames(const Shoot& shoot) {
  if (shoot.observer == nullptr) return;
  const bool interval = shoot.settings.intervalSeconds > 0;
  shoot.observer->FramesChanged(shoot.saved, shoot.settings.frames,
                                interval ? UnixMs(shoot.nextRelease) : 0);
}

// The announced image: its name and size; on a terminal the line then shows
// the time taken so far, until the download is done.
void Controller::DownloadProgress(const Capture& capture) {
  const std::string what = "downloading " + fs::path(capture.announcedPath).filename().string() +
                           "  " + NumberText(capture.announcedSize) + " bytes";
  Log(what);
  if (options_.quiet) return;
  EndProgressLine();
  const std::string line = "tetherctl: " + what;
  if (isatty(STDERR_FILENO) == 1) {
    std::fprintf(stderr, "%s", line.c_str());
    progressLine_ = line;
    progressOf_ = &capture;
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void Controller::UpdateDownloadProgress(const Shoot& shoot) {
  if (progressLine_.empty()) return;
  for (size_t i = shoot.firstOpen; i < captures_.size(); ++i) {
    if (&captures_[i] != progressOf_ || captures_[i].complete) continue;
    std::fprintf(stderr, "\r\033[K%s  %s s", progressLine_.c_str(),
                 Fixed(Seconds(Clock::now() - captures_[i].announcedAt), 1).c_str());
    std::fflush(stderr);
  }
}

void Controller::EndProgressLine() {
  if (progressLine_.empty()) return;
  std::fprintf(stderr, "\r\033[K");
  progressLine_.clear();
  progressOf_ = nullptr;
}

void Controller::Hook(const char* action, const std::string& argument) {
  if (hooks_) hooks_->Queue(action, argument);
}

}  // namespace tetherctl
