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
#include "testing/simcam/sim_camera.h"

namespace {

base::Mutex g_lock;
base::CondVar g_changed;
int g_polls GUARDED_BY(g_lock) = 0;
int g_saved GUARDED_BY(g_lock) = 0;
bool g_failed GUARDED_BY(g_lock) = false;

void OnStatus(KCS_CAMERA_STATUS*) {
  base::MutexLock lock(&g_lock);
  ++g_polls;
  g_changed.SignalAll();
}
void OnCaptured(uint32_t) {}
void OnSaved(const char*, bool, uint32_t, bool FileAccessError) {
  {
    base::MutexLock lock(&g_lock);
    ++g_saved;
    g_failed = g_failed || FileAccessError;
    g_changed.SignalAll();
  }
  if (!FileAccessError) KcsClearCurrentCapturedImageFile();
}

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

  char folder[] = "/tmp/tk-session-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("TMPDIR", folder, 1);

  auto camera = std::make_shared<simcam::SimCamera>();
  simcam::SimDeviceSet devices;
  devices.AddCamera(camera);
  devices.Install();
  KcsSetWatchCameraStatusCallbackFunc(OnStatus);
  KcsSetCapturedImageCallbackFunc(OnCaptured);
  KcsSetSavedImageFileCallbackFunc(OnSaved);
  if (KcsGetKelvorTetheringDeviceList() != 1 || !KcsStartTethering()) {
    std::fprintf(stderr, "session did not start\n");
    return 1;
  }

  const double cpuBefore = CpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  int pollsBefore;
  {
    base::MutexLock lock(&g_lock);
    pollsBefore = g_polls;
  }
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double cpu = CpuSeconds() - cpuBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  int polls;
  {
    base::MutexLock lock(&g_lock);
    polls = g_polls - pollsBefore;
  }
  std::printf("idle open session: %.3f%% of one core over %.1f s (%d polls, %.1f per second)\n",
              100.0 * cpu / wall, wall, polls, polls / wall);

  const uint32_t imageBytes = camera->config().imageBytes;
  const auto captureStart = std::chrono::steady_clock::now();
  for (int i = 0; i < captures; ++i) {
    KcsDoCapture();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    base::MutexLock lock(&g_lock);
    while (g_saved <= i) {
      if (!g_changed.WaitUntil(&g_lock, deadline) && g_saved <= i) {
        std::fprintf(stderr, "capture %d was not saved\n", i + 1);
        return 1;
      }
    }
  }
  const double captureSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - captureStart).count();
  bool failed;
  {
    base::MutexLock lock(&g_lock);
    failed = g_failed;
  }
  std::printf("release to saved file: %.0f ms per capture of %u bytes over %d captures%s\n",
              1000.0 * captureSeconds / captures, imageBytes, captures,
              failed ? " (some writes FAILED)" : "");

  KcsShutdown();
  std::system((std::string("rm -rf '") + folder + "'").c_str());
  return 0;
}
