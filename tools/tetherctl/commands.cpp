// The commands that map one to one onto service requests.
#include <algorithm>
#include <filesystem>

#include "tools/tetherctl/controller.h"
#include "tools/tetherctl/output_folder.h"
#include "tools/tetherctl/value_text.h"

namespace tetherctl {

// Asks with a barrier, because a service without a camera may leave the request unanswered; the
// null reply then means no camera instead of a timeout. Connect calls it quietly, for the listing
// alone.
int Controller::List(bool quietly) {
  std::unique_ptr<values::AgLuaTE> reply;
  int rc = Ask("listDevices", "the camera list", &reply, true);
  if (rc != kExitOk) return rc;
  if (!reply) {
    Error(WhyNoCamera(false));
    return kExitNoCamera;
  }
  // Set as soon as a reply came, whatever it holds, so that Connect doesn't list a second time.
  listed_ = true;
  const values::AgLuaTE* devices = nullptr;
  // The type is checked before the cast, here and for the list inside; a reply of another shape
  // leaves the pointers null.
  if (reply->getType() == values::kAgLuaTETableType) {
    devices = static_cast<values::AgLuaTETable*>(reply.get())->elementForKey("devices");
  }
  // Lua arrays count from 1, so key 1 is the first camera, the one that is printed.
  const values::AgLuaTE* camera = nullptr;
  if (devices != nullptr && devices->getType() == values::kAgLuaTETableType) {
    camera = static_cast<const values::AgLuaTETable*>(devices)->elementForKey(1);
  }
  if (quietly) return kExitOk;
  Print("camera: " + StringField(camera, "name") + " (device id " +
            StringField(camera, "device_id") + ", serial " +
            NumberText(NumberField(camera, "serialNumber")) + ")",
        JsonLine("camera").Fields(camera).str());
  return kExitOk;
}

// Needs no barrier: this is the very request that Ask uses as one, and it is answered without a
// camera too, then with an empty name.
int Controller::Info() {
  std::unique_ptr<values::AgLuaTE> reply;
  int rc = Ask("getDeviceInfo", "the camera name", &reply, false);
  if (rc != kExitOk) return rc;
  std::string name = StringField(reply.get(), "camera_name");
  Print("camera name: " + (name.empty() ? std::string("(no camera found yet)") : name),
        JsonLine("camera").Fields(reply.get()).str());
  return kExitOk;
}

// Opens the camera's session, listing first if this run has not done so. A null reply means that
// the service passed over the request and answered only the barrier.
int Controller::Connect(bool quietly) {
  if (!listed_) {
    int rc = List(true);
    if (rc != kExitOk) return rc;
  }
  std::unique_ptr<values::AgLuaTE> reply;
  int rc = Ask("connectDevice", "the camera to open its session", &reply, true);
  if (rc != kExitOk) return rc;
  if (!reply) {
    Error(WhyNoCamera(true));
    return kExitNoCamera;
  }
  connected_ = true;
  // Remembers how many settings reports had come by now, so that Settings can tell a report of
  // this session from an older one.
  settingsAtConnect_ = settingsReports_;
  const std::string name = StringField(reply.get(), "camera_name");
  if (!quietly) Print("connected: " + name, JsonLine("connected").Fields(reply.get()).str());
  return kExitOk;
}

// Also fails after a connect that worked, once Note has seen the camera removed, so the parser's
// check of the command order can't replace it.
int Controller::NeedConnected() {
  if (connected_) return kExitOk;
  Error("not connected (connect first)");
  return kExitNoCamera;
}

int Controller::Settings() {
  if (int rc = NeedConnected(); rc != kExitOk) return rc;
  // Right after connecting the service still holds the values of an empty
  // record; its first refresh comes some ten polls later.
  if (settingsReports_ == settingsAtConnect_) {
    // The result is not looked at: when no report comes in time, the service is asked all the same
    // and its present values are printed. A pending signal makes the Ask below fail in its turn.
    Pump([&] { return settingsReports_ > settingsAtConnect_; }, options_.timeoutMs,
         "the camera's first settings report");
  }
  std::unique_ptr<values::AgLuaTE> reply;
  int rc = Ask("getCameraSettings", "the settings", &reply, false);
  if (rc != kExitOk) return rc;
  Print(MessageLine("ok", reply.get()), JsonLine("settings").Fields(reply.get()).str());
  return kExitOk;
}

// Asks for no connection first; an empty file name is shown as no image yet.
int Controller::CaptureInfo() {
  std::unique_ptr<values::AgLuaTE> reply;
  int rc = Ask("getCaptureInfo", "the capture information", &reply, false);
  if (rc != kExitOk) return rc;
  std::string path = OneSlash(StringField(reply.get(), "szFileName"));
  Print("capture " + NumberText(NumberField(reply.get(), "capture_id")) + ", " +
            NumberText(NumberField(reply.get(), "size")) + " bytes, " +
            (path.empty() ? std::string("(no image yet)") : path),
        JsonLine("image").Fields(reply.get()).str());
  return kExitOk;
}

// Measures the file on disk instead of trusting the announced size. The error_code form of
// file_size doesn't throw when the file is gone; the JSON line then has no file_size.
void Controller::PrintCapture(const Capture& capture) {
  std::error_code error;
  auto size = std::filesystem::file_size(capture.path, error);
  std::string sizeText = error ? std::string("missing") : std::to_string(size);
  const std::string path = OneSlash(capture.path);
  JsonLine json("image");
  json.Number("capture_id", capture.id).Text("file_path", path);
  if (!error) json.Number("file_size", static_cast<double>(size));
  json.Number("has_sidecar", capture.sidecar ? 1 : 0);
  Print(path + "  " + sizeText + " bytes" + (capture.sidecar ? "  (RAW+JPEG)" : ""), json.str());
}

// Waits for the next image after those already printed to be announced and
// downloaded, then prints it (one the service skipped is told as it comes).
// False when none came in timeoutMs.
bool Controller::NextImage(int64_t timeoutMs, const std::string& waitingFor) {
  // The index is fixed before waiting, as captures_ may grow meanwhile, and growth can move its
  // elements, so no reference is held. Announcement and download get timeoutMs each: with 30000,
  // an image may take up to 60 s.
  size_t index = printed_;
  bool ok = Pump([&] { return captures_.size() > index; }, timeoutMs, waitingFor) &&
            Pump([&] { return captures_[index].complete || captures_[index].skipped; }, timeoutMs,
                 "the download of " + captures_[index].announcedPath);
  if (!ok) return false;
  // A skipped image was already reported by Note; it still counts as the next image, so the caller
  // doesn't wait for it again.
  if (captures_[index].complete) PrintCapture(captures_[index]);
  printed_ = index + 1;
  return true;
}

int Controller::CaptureCommand(const Command& command) {
  if (int rc = NeedConnected(); rc != kExitOk) return rc;
  // Images that came before this command count as printed, so that the first wait isn't satisfied
  // by an old one.
  printed_ = captures_.size();
  // Zero is a hold too; only a negative value means none. With a hold the count is not used.
  if (command.holdSeconds >= 0) return Hold(command.holdSeconds);
  for (int64_t shot = 1; shot <= command.count; ++shot) {
    const size_t before = captures_.size();
    // No reply is awaited: the shot shows itself through the notifications that Note turns into
    // entries of captures_.
    if (Send("doCapture") < 0) return kExitNoService;
    std::string what = "image " + std::to_string(shot) + " of " + std::to_string(command.count);
    if (!NextImage(options_.timeoutMs, what)) return Failed(what);
    // A RAW+JPEG shot brings its second file through a later poll.
    const std::string second = "the second file of image " + std::to_string(shot);
    if (captures_[before].sidecar && !NextImage(options_.timeoutMs, second)) return Failed(second);
  }
  return skippedAny_ ? kExitNotSaved : kExitOk;
}

// A continuous or bulb release: started, held, ended; then every file it
// made, until none has come for a few seconds.
int Controller::Hold(double seconds) {
  const size_t startPrinted = printed_;
  if (Send("doCapture") < 0) return kExitNoService;
  Progress("holding the release for " + NumberText(seconds) + " s");
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  // Prints images while the release is held. A signal ends the hold early.
  while (Clock::now() < end && !serviceGone_ && PendingSignal() == 0) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // The result doesn't matter here. An image not complete when the time runs out stays
    // unprinted, because printed_ moves only on success, and the waits below take it up.
    NextImage(std::max<int64_t>(left, 1), "");
  }
  // The second doCapture ends the release. It is sent after a signal as well, so that an interrupt
  // doesn't leave the release held.
  if (Send("doCapture") < 0) return kExitNoService;
  // A bulb exposure's image comes only now; a continuous burst may be done.
  if (printed_ == startPrinted && !NextImage(options_.timeoutMs, "the image of the release")) {
    return Failed("the image of the release");
  }
  // Each file starts the 3 s anew, so a long burst is followed to its end.
  while (NextImage(3000, "")) {
  }
  return serviceGone_ ? kExitNoService : kExitOk;
}

// While watching_ is set, Note prints each notification it gets. The condition below is never
// true, so the wait ends by time, by a signal or with the service.
int Controller::Watch(double seconds) {
  watching_ = true;
  // The bound keeps the sums in range: 3153600000 s are about 3.2e18 ns, and a signed 64-bit count
  // holds about 9.2e18.
  const double bounded = seconds < 0 ? kMaxSeconds : std::min(seconds, kMaxSeconds);
  Pump([] { return false; }, static_cast<int64_t>(bounded * 1000), "");
  watching_ = false;
  // Ctrl-C ends the watch, not the commands after it.
  ClearPendingSignal();
  return serviceGone_ ? kExitNoService : kExitOk;
}

int Controller::Disconnect() {
  // The barrier's answer comes once the session has ended.
  std::unique_ptr<values::AgLuaTE> reply;
  // The reply may be null: the barrier's answer is enough, so disconnecting without a session
  // succeeds too.
  int rc = Ask("disconnectDevice", "the camera to leave its session", &reply, true);
  if (rc != kExitOk) return rc;
  connected_ = false;
  Print("disconnected", JsonLine("disconnected").str());
  return kExitOk;
}

int Controller::Shutdown() {
  std::unique_ptr<values::AgLuaTE> reply;
  // No barrier follows, since a service that is ending can't be counted on to answer one. Pump
  // keeps shutdownComplete among the replies, where Ask finds it by its id.
  int rc = Ask("shutdown", "the service to shut down", &reply, false);
  if (rc != kExitOk) return rc;
  // With this cleared, Close doesn't ask a service that has ended to disconnect.
  connected_ = false;
  Print("service shut down", JsonLine("shutdown").str());
  return kExitOk;
}

}  // namespace tetherctl
