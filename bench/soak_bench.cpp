// Soak: many captures through the real service under simcam-runner, with a
// camera fault injected every 50th capture (an error, a busy camera, a
// stall, a short or lying data phase, a refused acknowledgment, and now and
// then a camera that hangs until it is reset). Prints the images lost (must
// be 0), images announced twice, the service's peak RSS and open file
// descriptors after the first capture and at the end, and the time per
// capture with and without a fault beside it.
//
//   soak_bench [--captures N] [--fault-every K]   (re-runs itself under the runner)
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "testing/simcam/runner_client.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::StatusKb;
using bench::TypeOf;
using tether_client::PluginClient;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

constexpr uint32_t kImageBytes = 64 * 1024;
// Bounds a whole wait in WaitFor() or Capture(), not a single receive.
constexpr int kWaitMs = 60000;
// A hang costs two poll time-outs and a reset: one in ten faults.
const char* const kFaults[] = {
    "0x1008 busy",  "0x1009 fail",  "0x1009 short", "0x9003 ptperror", "0x900F stall",
    "0x1009 stall", "0x1008 lying", "0x1009 busy",  "0x900F short",    "0x900F hang",
};

// Counts the entries of /proc/<pid>/fd. The error_code overloads do not throw: if the folder can't
// be opened, for instance because the process has gone, the loop is skipped and the result is 0.
long OpenFds(pid_t pid) {
  std::error_code error;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

// Client side of the run, used from one thread. The counts change only in Pump(), so a message
// that WaitFor() or Capture() passes over is still counted.
struct Soak {
  PluginClient client;
  int32_t nextId = 1;
  long announced = 0, completed = 0, removed = 0, added = 0, badFiles = 0;
  bool connected = false;

  // Receives one message and keeps the counts; false when the service is gone.
  bool Pump(int timeoutMs, std::string* type) {
    ReceivedMessage m;
    ReceiveResult r = client.Receive(timeoutMs, &m);
    type->clear();
    // A time-out is not a failure: it returns true with an empty type, so callers must keep their
    // own deadline.
    if (r == ReceiveResult::kTimeout) return true;
    if (r != ReceiveResult::kMessage) return false;
    *type = TypeOf(m);
    if (*type == "objectWasAdded") ++announced;
    // The comma puts both steps under the if: a removed device also ends the connection, which
    // lets Capture() connect again later.
    if (*type == "deviceRemoved") ++removed, connected = false;
    if (*type == "deviceAdded") ++added;
    if (*type == "fileDownloadComplete") {
      ++completed;
      std::error_code error;
      const std::string file = bench::TextIn(m, "file_path");
      // A missing file counts as bad too, since file_size then sets error.
      if (std::filesystem::file_size(file, error) != kImageBytes || error) ++badFiles;
      // Deleted at once, or the default 10000 captures of 64 KiB would pile up about 655 MB.
      std::filesystem::remove(file, error);
    }
    return true;
  }

  // Matches on the message type alone, not on the request id. Other messages are dropped once
  // counted.
  bool WaitFor(const std::string& wanted) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < deadline) {
      std::string type;
      if (!Pump(1000, &type)) return false;
      if (type == wanted) return true;
    }
    return false;
  }

  bool Connect() {
    client.SendRequest(nextId++, "connectDevice");
    connected = WaitFor("ok");
    return connected;
  }

  // One capture; false when its image did not arrive.
  bool Capture() {
    // The image is recognised by the total going up, so each capture has to finish or time out
    // before the next starts.
    const long before = completed;
    client.SendRequest(nextId++, "doCapture");
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (completed == before && Clock::now() < deadline) {
      std::string type;
      if (!Pump(1000, &type)) return false;
      // After a reset the camera is announced again and needs a new connection. The capture is not
      // requested a second time: the image must still arrive from the first request. An image that
      // completes inside Connect() is counted there and ends this loop.
      if (type == "deviceAdded" && !connected && !Connect()) return false;
    }
    // Tests the count, not the clock, so an image received in the last pass counts even if the
    // deadline has gone by.
    return completed > before;
  }
};

int Run(int captures, int faultEvery) {
  const std::string dir = bench::ServiceScratchFolder("tk_soak_bench_");
  if (dir.empty()) return 1;
  if (!bench::RunnerControl("soak_bench", "imagebytes 0 " + std::to_string(kImageBytes))) return 1;

  tether_client::ServiceProcess service;
  Soak soak;
  if (!bench::OpenSession("soak_bench", dir, TK_SERVICE_BINARY, &service, &soak.client,
                          &soak.nextId, kWaitMs)) {
    return 1;
  }
  // OpenSession() does not go through Connect(), so the flag is set here. Left false, a
  // "deviceAdded" would make Capture() connect again.
  soak.connected = true;

  long lost = 0, faults = 0, startHwm = -1, startRss = -1, startFds = -1;
  double plainSeconds = 0, faultSeconds = 0;
  const auto began = Clock::now();
  for (int i = 1; i <= captures; ++i) {
    // The first test also guards the modulo: 0 turns faults off and would otherwise be a division
    // by zero.
    const bool fault = faultEvery > 0 && i % faultEvery == 0;
    if (fault) {
      // Armed before the timer starts, so this call is not in the capture's time. With the
      // defaults, capture 50 takes the first entry, capture 500 the tenth, and capture 550 starts
      // over.
      if (!bench::RunnerControl("soak_bench",
                                std::string("fail 0 ") + kFaults[faults % std::size(kFaults)])) {
        return 1;
      }
      ++faults;
    }
    const auto start = Clock::now();
    // A lost capture does not stop the run, and its waiting time still goes into the sums below.
    if (!soak.Capture()) ++lost;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (fault ? faultSeconds : plainSeconds) += seconds;
    // The baseline comes after one full capture, so what the service allocates for its first image
    // does not show up as growth.
    if (i == 1) {
      startHwm = StatusKb(std::to_string(service.pid()), "VmHWM");
      startRss = StatusKb(std::to_string(service.pid()), "VmRSS");
      startFds = OpenFds(service.pid());
    }
    if (i % 1000 == 0) {
      std::fprintf(stderr, "soak_bench: %d captures, %ld lost, peak RSS %ld kB, %ld open fds\n", i,
                   lost, StatusKb(std::to_string(service.pid()), "VmHWM"), OpenFds(service.pid()));
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  // Read before the shutdown request, while the process still has its /proc entries.
  const long endHwm = StatusKb(std::to_string(service.pid()), "VmHWM");
  const long endRss = StatusKb(std::to_string(service.pid()), "VmRSS");
  const long endFds = OpenFds(service.pid());

  soak.client.SendRequest(soak.nextId++, "shutdown");
  soak.WaitFor("shutdownComplete");
  int exitCode;
  service.WaitForExit(20000, &exitCode);
  const long plain = captures - faults;

  std::printf(
      "soak: %d captures of %u bytes through the real service, a fault every %d "
      "(%ld faults) in %.0f s\n",
      captures, kImageBytes, faultEvery, faults, wall);
  std::printf("  images lost %ld (target 0: %s), announced %ld, completed %ld, wrong size %ld\n",
              lost, lost == 0 ? "met" : "MISSED", soak.announced, soak.completed, soak.badFiles);
  std::printf(
      "  sessions lost %ld (\"deviceRemoved\"), cameras announced again %ld "
      "(\"deviceAdded\")\n",
      soak.removed, soak.added);
  std::printf(
      "  service peak RSS %ld kB after the first capture, %ld kB at the end "
      "(RSS %ld kB -> %ld kB)\n",
      startHwm, endHwm, startRss, endRss);
  std::printf("  service open file descriptors %ld after the first capture, %ld at the end\n",
              startFds, endFds);
  std::printf("  time per capture: %.1f ms without a fault, %.1f ms with one\n",
              plain > 0 ? 1000.0 * plainSeconds / static_cast<double>(plain) : 0.0,
              faults > 0 ? 1000.0 * faultSeconds / static_cast<double>(faults) : 0.0);
  tether_client::RemoveDirectoryTree(dir);
  // Unequal announced and completed counts fail the run even when no image was lost, which catches
  // an image announced twice.
  return lost == 0 && soak.badFiles == 0 && soak.announced == soak.completed ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  int captures = 10000;
  int faultEvery = 50;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--captures" && i + 1 < argc) {
      // Text that is not a number reads as 0 and becomes 1 here, so Run() has at least one capture
      // to take its baseline from.
      captures = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--fault-every" && i + 1 < argc) {
      faultEvery = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: soak_bench [--captures N] [--fault-every K]\n");
      return 2;
    }
  }
  // Arguments are checked first, so a usage error returns before anything is re-run. The second
  // process parses the same arguments again.
  if (!simcam::runner::UnderRunner()) {
    return bench::RerunUnderRunner("soak_bench", TK_SIMCAM_RUNNER, argc, argv);
  }
  return Run(captures, faultEvery);
}
