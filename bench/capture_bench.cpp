// The whole service under simcam-runner: capture latency from "doCapture" to
// "fileDownloadComplete" for a 1 MB and a 30 MB image, and the CPU the
// service uses in an idle open session.
//
// The camera makes each shot's object visible at its next poll (--polls=0),
// so the latency is the service's own: up to one 200 ms poll period until
// it sees the object, then the transfer. The transfer is measured in the same
// run, from "objectWasAdded" to "fileDownloadComplete" (the object read over
// USB and written to its file). Target: median latency at most 200 ms + the
// median transfer + 50 ms; an idle open session at most 1.15x the CPU of the
// same polling done bare through the USB layer (the faster polls around a
// capture must cost nothing while nothing is captured).
//
// The USB device is emulated: the service's ioctls go through umockdev's
// preload library to the runner, so the CPU figure includes that library's
// share inside the service process.
//
//   capture_bench [--captures N] [--idle-seconds S]   (re-runs itself under the runner)
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/portable_devices.h"
#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::TypeOf;
using tether_client::PluginClient;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

constexpr double kPollPeriodMs = 200;
constexpr double kLatencyAllowanceMs = 50;
constexpr double kIdleCpuTargetRatio = 1.15;
constexpr int kWaitMs = 60000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time and wake-ups of each thread of a process, from the scheduler's
// nanosecond counts (/proc/PID/task/TID/schedstat).
struct ThreadCpu {
  std::string name;
  double seconds = 0;
  uint64_t switches = 0;
};

std::map<int, ThreadCpu> ThreadsOf(pid_t pid) {
  std::map<int, ThreadCpu> threads;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    ThreadCpu t;
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream schedstat(entry.path() / "schedstat");
    uint64_t ns = 0, waitNs = 0;
    if (!(schedstat >> ns >> waitNs >> t.switches)) continue;
    t.seconds = static_cast<double>(ns) / 1e9;
    threads[std::atoi(entry.path().filename().c_str())] = t;
  }
  return threads;
}

double TotalSeconds(const std::map<int, ThreadCpu>& threads) {
  double total = 0;
  for (const auto& [tid, t] : threads) total += t.seconds;
  return total;
}

// The same 200 ms GetAllCondition polling done bare, by this process through
// the platform's PTP-over-USB layer on the same emulated camera: what the
// emulation and libusb cost without the service. CPU seconds per second.
double BarePollingCpu(int seconds) {
  std::shared_ptr<platform::PortableDevice> device = bench::OpenCamera();
  if (!device) return -1;
  std::vector<uint8_t> block(4096);
  auto pollOnce = [&] {
    const uint32_t params[5] = {0, 0, 0, 0, 0};
    std::unique_ptr<platform::DataTransfer> transfer;
    uint32_t read = 0;
    if (!device->ExecuteWithDataIn(simcam::kOpGetAllCondition, params, 5, &transfer).ok()) {
      return false;
    }
    transfer->Read(block.data(), static_cast<uint32_t>(block.size()), &read);
    return transfer->End().ok();
  };
  if (!pollOnce()) return -1;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  for (auto next = start; Clock::now() - start < std::chrono::seconds(seconds);) {
    next += std::chrono::milliseconds(static_cast<int>(kPollPeriodMs));
    std::this_thread::sleep_until(next);
    pollOnce();
  }
  getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  return (cpu(after) - cpu(before)) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Result {
  double medianLatency, worstLatency, medianTransfer;
};

bool MeasureCaptures(PluginClient* client, uint32_t bytes, int captures, int32_t* nextId,
                     Result* result) {
  if (!bench::RunnerControl("capture_bench", "imagebytes 0 " + std::to_string(bytes))) {
    return false;
  }
  std::vector<double> latencies, transfers;
  for (int i = 0; i < captures; ++i) {
    Clock::time_point sent = Clock::now(), added, complete;
    if (!client->SendRequest((*nextId)++, "doCapture")) return false;
    ReceivedMessage done;
    if (!bench::WaitFor(client, "objectWasAdded", 0, kWaitMs, &added) ||
        !bench::WaitFor(client, "fileDownloadComplete", 0, kWaitMs, &complete, &done)) {
      std::fprintf(stderr, "capture_bench: capture %d of %u bytes did not complete\n", i + 1,
                   bytes);
      return false;
    }
    latencies.push_back(Ms(complete - sent));
    transfers.push_back(Ms(complete - added));
    std::error_code ignored;
    std::filesystem::remove(bench::TextIn(done, "file_path"), ignored);
  }
  result->medianLatency = bench::Median(latencies);
  result->worstLatency = *std::max_element(latencies.begin(), latencies.end());
  result->medianTransfer = bench::Median(transfers);
  return true;
}

int Run(int captures, int idleSeconds) {
  const std::string dir = bench::ServiceScratchFolder("tk_capture_bench_");
  if (dir.empty()) return 1;

  tether_client::ServiceProcess service;
  PluginClient client;
  int32_t id = 1;
  if (!bench::OpenSession("capture_bench", dir, TK_SERVICE_BINARY, &service, &client, &id,
                          kWaitMs)) {
    return 1;
  }
  Clock::time_point at;

  std::printf("capture latency, \"doCapture\" to \"fileDownloadComplete\", %d captures each\n",
              captures);
  bool met = true;
  const struct {
    const char* name;
    uint32_t bytes;
  } sizes[] = {{"1 MB", 1u << 20}, {"30 MB", 30u << 20}};
  for (const auto& size : sizes) {
    Result r;
    if (!MeasureCaptures(&client, size.bytes, captures, &id, &r)) return 1;
    const double target = kPollPeriodMs + r.medianTransfer + kLatencyAllowanceMs;
    const bool ok = r.medianLatency <= target;
    met = met && ok;
    std::printf(
        "  %-5s  median %7.1f ms  worst %7.1f ms  transfer (median) %7.1f ms  "
        "target median <= %.0f + %.1f + %.0f = %.1f ms: %s\n",
        size.name, r.medianLatency, r.worstLatency, r.medianTransfer, kPollPeriodMs,
        r.medianTransfer, kLatencyAllowanceMs, target, ok ? "met" : "MISSED");
  }

  // Idle: polling every 200 ms, nothing else asked.
  const auto threadsBefore = ThreadsOf(service.pid());
  const auto start = Clock::now();
  int reports = 0;
  while (Clock::now() - start < std::chrono::seconds(idleSeconds)) {
    ReceivedMessage m;
    ReceiveResult r = client.Receive(1000, &m);
    if (r == ReceiveResult::kMessage) reports += TypeOf(m) == "cameraSettingsChanged";
    if (r == ReceiveResult::kClosed || r == ReceiveResult::kError) return 1;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto threadsAfter = ThreadsOf(service.pid());
  const double cpu = TotalSeconds(threadsAfter) - TotalSeconds(threadsBefore);
  const double percent = 100.0 * cpu / wall;
  std::printf(
      "idle open session: service CPU %.3f s in %.1f s = %.3f %% of one core, "
      "%.2f s per minute (%d settings reports)\n",
      cpu, wall, percent, cpu * 60.0 / wall, reports);
  std::printf("  by thread (thread id, name: CPU per minute, wake-ups per second):\n");
  for (const auto& [tid, after] : threadsAfter) {
    auto before = threadsBefore.find(tid);
    if (before == threadsBefore.end()) continue;
    std::printf("    %d %-14s %7.1f ms  %6.1f /s\n", tid, after.name.c_str(),
                (after.seconds - before->second.seconds) * 60000.0 / wall,
                static_cast<double>(after.switches - before->second.switches) / wall);
  }

  client.SendRequest(id, "shutdown");
  bench::WaitFor(&client, "shutdownComplete", id, kWaitMs, &at);
  int exitCode;
  service.WaitForExit(20000, &exitCode);

  const double bare = BarePollingCpu(idleSeconds);
  if (bare <= 0) {
    std::fprintf(stderr, "capture_bench: the bare polling failed\n");
    return 1;
  }
  const double ratio = percent / (100.0 * bare);
  const bool idleOk = ratio <= kIdleCpuTargetRatio;
  met = met && idleOk;
  std::printf(
      "  the same polling done bare through the USB layer, without the service: "
      "%.3f %% of one core; the service %.2fx that, target <= %.2fx: %s\n",
      100.0 * bare, ratio, kIdleCpuTargetRatio, idleOk ? "met" : "MISSED");
  tether_client::RemoveDirectoryTree(dir);
  return met ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  int captures = 20;
  int idleSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--captures" && i + 1 < argc) {
      captures = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      idleSeconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: capture_bench [--captures N] [--idle-seconds S]\n");
      return 2;
    }
  }
  if (!simcam::runner::UnderRunner()) {
    return bench::RerunUnderRunner("capture_bench", TK_SIMCAM_RUNNER, argc, argv);
  }
  return Run(captures, idleSeconds);
}
