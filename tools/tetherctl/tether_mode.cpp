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
#include "tools/tetherctl/value_text.h"

namespace tetherctl {

namespace fs = std::filesystem;

struct Controller::Shoot {
  explicit Shoot(const TetherSettings& s) : settings(s) {}
  const TetherSettings& settings;
  std::string outputDir;  // absolute, for the hook's ARGUMENT
  int64_t delivered = 0;  // saved, kept where they were after a failed move, or skipped
  long saved = 0;
  bool anyKept = false;
  int64_t releases = 0;
  Clock::time_point nextRelease;
  size_t firstOpen = 0;     // captures_ before this index are handled
  size_t sessionStart = 0;  // the first capture of the current connection
};

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

int Controller::TetherMode(const TetherSettings& settings) {
  std::error_code error;
  fs::create_directories(settings.outputDir, error);
  if (!fs::is_directory(settings.outputDir)) {
    Error("the output folder " + settings.outputDir + " cannot be created" +
          (error ? ": " + error.message() : std::string()));
    return kExitUsage;
  }
  Shoot shoot{settings};
  shoot.outputDir = fs::absolute(settings.outputDir).lexically_normal().string();
  while (shoot.outputDir.size() > 1 && shoot.outputDir.back() == '/') shoot.outputDir.pop_back();
  Hook(settings, "init", "");
  tethering_ = true;
  int rc = TetherSession(&shoot);
  tethering_ = false;
  Close();
  Hook(settings, "stop", "");
  if (const int signal = PendingSignal(); signal != 0) return 128 + signal;
  if (rc == kExitOk && shoot.anyKept) return kExitNotSaved;
  return rc;
}

int Controller::TetherSession(Shoot* shoot) {
  shoot->firstOpen = captures_.size();
  int rc = Connect(false);
  if (rc != kExitOk) return rc;
  shoot->sessionStart = captures_.size();
  Hook(shoot->settings, "start", "");
  shoot->nextRelease = Clock::now();
  while (shoot->settings.frames == 0 || shoot->delivered < shoot->settings.frames) {
    if (PendingSignal() != 0) {
      FinishDownloadInProgress(shoot);
      return kExitOk;
    }
    if (!connected_) {
      rc = WaitForCamera();
      if (rc != kExitOk) return rc;
      shoot->sessionStart = captures_.size();
      shoot->nextRelease = Clock::now();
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
  if (interval && releasesLeft && Clock::now() >= shoot->nextRelease) {
    if (Send("doCapture") < 0) return false;
    ++shoot->releases;
    shoot->nextRelease = std::max(shoot->nextRelease + period, Clock::now());
  }
  int64_t waitMs = 1000;
  if (interval && releasesLeft) {
    const auto untilRelease = shoot->nextRelease - Clock::now();
    waitMs = std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(untilRelease).count(), 1, 1000);
  }
  auto ready = [&] {
    for (size_t i = shoot->firstOpen; i < captures_.size(); ++i) {
      if (captures_[i].complete && !captures_[i].handled) return true;
    }
    return !connected_;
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
    if (capture.skipped && !capture.handled) {
      capture.handled = true;  // said when it was found out; it counts as dealt with
      ++shoot->delivered;
    }
    if (!capture.complete || capture.handled) continue;
    SaveImage(shoot, &capture);
  }
  while (shoot->firstOpen < captures_.size() && captures_[shoot->firstOpen].handled) {
    ++shoot->firstOpen;
  }
}

// At the end (Ctrl-C, or the frames in): between two images at once; during
// a download, once that image is saved.
void Controller::FinishDownloadInProgress(Shoot* shoot) {
  auto pending = [&] {
    for (size_t i = std::max(shoot->firstOpen, shoot->sessionStart); i < captures_.size(); ++i) {
      if (!captures_[i].complete && !captures_[i].skipped) return true;
    }
    return false;
  };
  if (connected_ && pending()) {
    Progress("finishing the download in progress");
    Pump([&] { return !pending() || !connected_; }, options_.timeoutMs, "the download", true);
  }
  SaveReadyImages(shoot);
}

int Controller::WaitForCamera() {
  Print("camera unplugged; waiting for it to come back", JsonLine("camera_removed").str());
  for (;;) {
    Pump([&] { return devicesAdded_ > addedAtRemoval_; }, static_cast<int64_t>(kMaxSeconds) * 1000,
         "");
    if (serviceGone_) return kExitNoService;
    if (PendingSignal() != 0) return kExitOk;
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
  capture->path = fs::path(capture->path).lexically_normal().string();
  NameSource source{fs::path(capture->path).filename().string(), shoot->saved + 1,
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
  std::error_code sizeError;
  const double bytes = static_cast<double>(fs::file_size(path, sizeError));
  const double seconds = Seconds(capture->completedAt - capture->announcedAt);
  EndProgressLine();
  if (!options_.quiet) {
    const double rate = seconds > 0 ? bytes / seconds / 1e6 : 0;
    std::fprintf(stderr, "tetherctl: downloaded %s  %s bytes in %s s (%s MB/s)\n",
                 source.cameraFileName.c_str(), NumberText(bytes).c_str(),
                 Fixed(seconds, 2).c_str(), Fixed(rate, 1).c_str());
  }
  const std::string shown = shoot->settings.outputDir + "/" + fs::path(path).filename().string();
  Print("saved " + shown + "  " + NumberText(bytes) + " bytes  " + Fixed(seconds, 2) + " s",
        JsonLine("saved")
            .Number("capture_id", capture->id)
            .Text("file_path", path)
            .Number("file_size", bytes)
            .Number("seconds", seconds)
            .Number("number", static_cast<double>(shoot->saved))
            .str());
  Hook(shoot->settings, "download", path);
  return true;
}

// The announced image: its name and size; on a terminal the line then shows
// the time taken so far, until the download is done.
void Controller::DownloadProgress(const Capture& capture) {
  if (options_.quiet) return;
  EndProgressLine();
  const std::string line = "tetherctl: downloading " +
                           fs::path(capture.announcedPath).filename().string() + "  " +
                           NumberText(capture.announcedSize) + " bytes";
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

void Controller::Hook(const TetherSettings& settings, const char* action,
                      const std::string& argument) {
  if (settings.hookScript.empty()) return;
  std::string failure = RunHookScript(settings.hookScript, action, argument);
  if (!failure.empty()) Error(failure);
}

}  // namespace tetherctl
