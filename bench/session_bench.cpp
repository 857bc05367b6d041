// The camera session against the in-process simulated camera: CPU of an
// idle open session (polling every 200 ms) and the time from a release to
// the saved file. The simulated camera answers in this process, so its work
// is counted too: the figure is an upper bound for the session itself.
//
// session_bench [idle seconds, default 10] [captures, default 10]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "camera/session/kcs.h"
#include "platform/clock.h"
#include "testing/simcam/sim_camera.h"

namespace {

// Counts polls and saved files, and acknowledges each file as the service does.
class Counter final : public camera_session::SessionListener {
 public:
  // Counts one poll per status callback. main() subtracts two readings of Polls(), so callbacks
  // from before the idle window drop out.
  void WatchCameraStatusCallback(const camera_protocol::KCS_CAMERA_STATUS&) override {
    base::MutexLock lock(&lock_);
    ++polls_;
    // Also wakes a thread in WaitForMoreSavedThan(), which finds saved_ unchanged and waits again.
    changed_.SignalAll();
  }
  bool ReceivesCapturedImages() const override { return true; }
  void CapturedImageCallback(uint32_t) override {}
  void CreatedImageDataCallback(const char*, bool, uint32_t) override {}
  void SavedImageFileCallback(const char*, bool, uint32_t, bool FileAccessError,
                              const camera_session::ImageAcknowledgment& acknowledgment) override {
    {
      // The inner block ends the lock before Send(), so the acknowledgment never runs with lock_
      // held.
      base::MutexLock lock(&lock_);
      ++saved_;
      // Stays true after one failed write. That file still counts in saved_, so the wait for it
      // ends and main() reports the failure in its last line.
      failed_ = failed_ || FileAccessError;
      changed_.SignalAll();
    }
    if (!FileAccessError) acknowledgment.Send();
  }
  void ConnectedCameraRemovedCallback() override {}
  void RequestStartConnectCameraCallback() override {}
  void KcsNotificationCallback(camera_session::EKcsNotificationCode) override {}

  int Polls() {
    base::MutexLock lock(&lock_);
    return polls_;
  }
  bool Failed() {
    base::MutexLock lock(&lock_);
    return failed_;
  }
  // False when the saved count did not pass n within 20 s.
  bool WaitForMoreSavedThan(int n) {
    // Fixed once, before the loop, so the frequent wake-ups from polls do not extend the 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    base::MutexLock lock(&lock_);
    while (saved_ <= n) {
      // The count is looked at again after a time-out, so a file that came in just as the wait
      // expired still counts.
      if (!changed_.WaitUntil(&lock_, deadline) && saved_ <= n) return false;
    }
    return true;
  }

 private:
  base::Mutex lock_;
  base::CondVar changed_;
  int polls_ GUARDED_BY(lock_) = 0;
  int saved_ GUARDED_BY(lock_) = 0;
  bool failed_ GUARDED_BY(lock_) = false;
};

// User plus system time of the whole process, all threads together, so the session's own threads
// are in the figure.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int captures = argc > 2 ? std::atoi(argv[2]) : 10;

  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char folder[] = "/tmp/tk-session-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  // Set before the camera and the session exist, so whatever looks up TMPDIR from here on gets the
  // folder removed at the end.
  setenv("TMPDIR", folder, 1);

  auto camera = std::make_shared<simcam::SimCamera>();
  simcam::SimDeviceSet devices;
  devices.AddCamera(camera);
  platform::SystemClock clock;
  Counter counter;
  // Declared last, so it is destroyed first, while the devices, clock and counter passed to it
  // still exist.
  camera_session::KelvorCameraSession session(devices.Factory(), clock, counter);
  if (session.KcsGetKelvorTetheringDeviceList() != 1 || !session.KcsStartTethering()) {
    std::fprintf(stderr, "session did not start\n");
    return 1;
  }

  const double cpuBefore = CpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  const int pollsBefore = counter.Polls();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double cpu = CpuSeconds() - cpuBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const int polls = counter.Polls() - pollsBefore;
  // For example, 0.05 s of CPU over 10 s of wall time prints 0.500%.
  std::printf("idle open session: %.3f%% of one core over %.1f s (%d polls, %.1f per second)\n",
              100.0 * cpu / wall, wall, polls, polls / wall);

  const uint32_t imageBytes = camera->config().imageBytes;
  const auto captureStart = std::chrono::steady_clock::now();
  for (int i = 0; i < captures; ++i) {
    session.KcsDoCapture();
    // i files are saved already, so the first pass (i = 0) waits for a count of 1. The next
    // release waits for this file, so captures never overlap and the total divides evenly among
    // them.
    if (!counter.WaitForMoreSavedThan(i)) {
      std::fprintf(stderr, "capture %d was not saved\n", i + 1);
      return 1;
    }
  }
  const double captureSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - captureStart).count();
  const bool failed = counter.Failed();
  std::printf("release to saved file: %.0f ms per capture of %u bytes over %d captures%s\n",
              1000.0 * captureSeconds / captures, imageBytes, captures,
              failed ? " (some writes FAILED)" : "");

  session.KcsShutdown();
  std::system((std::string("rm -rf '") + folder + "'").c_str());
  return 0;
}
