// Keeping up with the camera, through the real service under simcam-runner,
// with the camera on the clock (an object shows a set time after its shot,
// however often it is polled):
//   - release to GetObjectInfo: "doCapture" sent to "objectWasAdded" (sent
//     right after the object's GetObjectInfo), 1 MB, the object ready at once;
//   - RAW+JPEG: the RAW's "fileDownloadComplete" (its acknowledgment follows)
//     to the JPEG's "objectWasAdded";
//   - a burst: a continuous release of 10 frames/s of 5 MB for 10 s; frames
//     delivered per second, and the camera's backlog (shots not yet
//     acknowledged) sampled every 50 ms.
// Both waits are measured from outside and so include the exchanges around
// them: they are upper bounds of the wait for the poll.
// Targets: release to GetObjectInfo <= 50 ms median; the JPEG <= 30 ms after
// the RAW median; >= 95 % of the burst delivered within 1 s of its end, the
// backlog never above 3.
//
//   pace_bench [--repeats N] [--burst-seconds S]   (re-runs itself under the runner)
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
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

constexpr int kWaitMs = 60000;
constexpr double kReleaseTargetMs = 50;
constexpr double kJpegTargetMs = 30;
constexpr int kBurstFramesPerSecond = 10;
constexpr uint32_t kBurstFrameBytes = 5000000;
constexpr double kBurstDeliveredTarget = 0.95;
constexpr int kBacklogTarget = 3;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Control(const std::string& command) { return bench::RunnerControl("pace_bench", command); }

// A count from the camera's status ("unacknowledged", "objects"); -1 when unknown.
int CameraCount(const std::string& key) {
  const std::string reply = simcam::runner::Control("status 0");
  const size_t at = reply.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + key.size() + 2);
}

void RemoveSaved(const ReceivedMessage& done) {
  std::error_code ignored;
  std::filesystem::remove(bench::TextIn(done, "file_path"), ignored);
}

bool ReleaseToObjectInfo(PluginClient* client, int repeats, int32_t* id, std::vector<double>* ms) {
  for (int i = 0; i < repeats; ++i) {
    Clock::time_point sent = Clock::now(), added, complete;
    ReceivedMessage done;
    if (!client->SendRequest((*id)++, "doCapture") ||
        !bench::WaitFor(client, "objectWasAdded", 0, kWaitMs, &added) ||
        !bench::WaitFor(client, "fileDownloadComplete", 0, kWaitMs, &complete, &done)) {
      return false;
    }
    ms->push_back(Ms(added - sent));
    RemoveSaved(done);
  }
  return true;
}

bool JpegAfterRaw(PluginClient* client, int repeats, int32_t* id, std::vector<double>* ms) {
  for (int i = 0; i < repeats; ++i) {
    Clock::time_point at, rawSaved, jpegAdded;
    ReceivedMessage raw, jpeg;
    if (!client->SendRequest((*id)++, "doCapture") ||
        !bench::WaitFor(client, "fileDownloadComplete", 0, kWaitMs, &rawSaved, &raw) ||
        !bench::WaitFor(client, "objectWasAdded", 0, kWaitMs, &jpegAdded) ||
        !bench::WaitFor(client, "fileDownloadComplete", 0, kWaitMs, &at, &jpeg)) {
      return false;
    }
    ms->push_back(Ms(jpegAdded - rawSaved));
    RemoveSaved(raw);
    RemoveSaved(jpeg);
  }
  return true;
}

struct Burst {
  std::vector<int> deliveredPerSecond;
  int shots = 0;
  int deliveredWithinASecond = 0;  // of the burst's end
  int maxBacklog = 0;
};

// One continuous release of `seconds`; the frames are counted as their
// "fileDownloadComplete" arrives, the backlog sampled between messages.
bool RunBurst(PluginClient* client, int seconds, int32_t* id, Burst* burst) {
  if (!Control("timing 0 0 " + std::to_string(1000 / kBurstFramesPerSecond)) ||
      !Control("imagebytes 0 " + std::to_string(kBurstFrameBytes)) ||
      !Control("set 0 " + std::to_string(simcam::kCondDriveMode) + " 5")) {
    return false;
  }
  // The release kind follows the drive mode of the last poll: let one pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const int objectsBefore = CameraCount("objects");
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  if (!client->SendRequest((*id)++, "doCapture")) return false;
  bool ended = false;
  int delivered = 0;
  burst->deliveredPerSecond.assign(static_cast<size_t>(seconds) + 3, 0);
  Clock::time_point nextSample = start;
  while (Clock::now() < end + std::chrono::seconds(2)) {
    if (!ended && Clock::now() >= end) {
      if (!client->SendRequest((*id)++, "doCapture")) return false;  // ends the release
      ended = true;
    }
    if (Clock::now() >= nextSample) {
      burst->maxBacklog = std::max(burst->maxBacklog, CameraCount("unacknowledged"));
      nextSample += std::chrono::milliseconds(50);
    }
    ReceivedMessage m;
    const ReceiveResult r = client->Receive(10, &m);
    if (r == ReceiveResult::kClosed || r == ReceiveResult::kError) return false;
    if (r != ReceiveResult::kMessage || TypeOf(m) != "fileDownloadComplete") continue;
    const Clock::time_point now = Clock::now();
    ++delivered;
    const auto second = static_cast<size_t>(Ms(now - start) / 1000);
    if (second < burst->deliveredPerSecond.size()) ++burst->deliveredPerSecond[second];
    if (now <= end + std::chrono::seconds(1)) burst->deliveredWithinASecond = delivered;
    RemoveSaved(m);
  }
  burst->shots = CameraCount("objects") - objectsBefore;
  return objectsBefore >= 0 && burst->shots > 0;
}

int Run(int repeats, int burstSeconds) {
  const std::string dir = bench::ServiceScratchFolder("tk_pace_bench_");
  if (dir.empty()) return 1;

  tether_client::ServiceProcess service;
  PluginClient client;
  int32_t id = 1;
  if (!bench::OpenSession("pace_bench", dir, TK_SERVICE_BINARY, &service, &client, &id, kWaitMs)) {
    return 1;
  }
  bool met = true;

  // Release to GetObjectInfo, the object ready at once.
  std::vector<double> release;
  if (!Control("timing 0 0 -1") || !Control("imagebytes 0 1000000") ||
      !ReleaseToObjectInfo(&client, repeats, &id, &release)) {
    std::fprintf(stderr, "pace_bench: the release runs failed\n");
    return 1;
  }
  const double releaseMedian = bench::Median(release);
  met = met && releaseMedian <= kReleaseTargetMs;
  std::printf(
      "release to GetObjectInfo (1 MB, ready at once), %d runs: median %.1f ms, max %.1f ms;"
      " target median <= %.0f ms: %s\n",
      repeats, releaseMedian, *std::max_element(release.begin(), release.end()), kReleaseTargetMs,
      releaseMedian <= kReleaseTargetMs ? "met" : "MISSED");

  // RAW+JPEG: two objects of 5 MB a shot.
  std::vector<double> jpeg;
  if (!Control("set 0 " + std::to_string(simcam::kCondRecordingFormatA) + " 3") ||
      !Control("imagebytes 0 5000000") || !JpegAfterRaw(&client, repeats, &id, &jpeg) ||
      !Control("set 0 " + std::to_string(simcam::kCondRecordingFormatA) + " 1")) {
    std::fprintf(stderr, "pace_bench: the RAW+JPEG runs failed\n");
    return 1;
  }
  const double jpegMedian = bench::Median(jpeg);
  met = met && jpegMedian <= kJpegTargetMs;
  std::printf(
      "RAW+JPEG (5 MB each), the RAW saved to the JPEG announced, %d runs: median %.1f ms,"
      " max %.1f ms; target median <= %.0f ms: %s\n",
      repeats, jpegMedian, *std::max_element(jpeg.begin(), jpeg.end()), kJpegTargetMs,
      jpegMedian <= kJpegTargetMs ? "met" : "MISSED");

  Burst burst;
  if (!RunBurst(&client, burstSeconds, &id, &burst)) {
    std::fprintf(stderr, "pace_bench: the burst failed\n");
    return 1;
  }
  std::printf("burst: %d frames/s of %u bytes for %d s, %d shots; delivered per second:",
              kBurstFramesPerSecond, kBurstFrameBytes, burstSeconds, burst.shots);
  for (int n : burst.deliveredPerSecond) std::printf(" %d", n);
  const double share = static_cast<double>(burst.deliveredWithinASecond) / burst.shots;
  const bool burstOk = share >= kBurstDeliveredTarget && burst.maxBacklog <= kBacklogTarget;
  met = met && burstOk;
  std::printf(
      "\n  delivered within 1 s of the end: %d (%.1f %%), largest backlog %d; target >= %.0f %%, "
      "backlog <= %d: %s\n",
      burst.deliveredWithinASecond, 100 * share, burst.maxBacklog, 100 * kBurstDeliveredTarget,
      kBacklogTarget, burstOk ? "met" : "MISSED");

  Clock::time_point at;
  client.SendRequest(id, "shutdown");
  bench::WaitFor(&client, "shutdownComplete", id, kWaitMs, &at);
  int exitCode;
  service.WaitForExit(20000, &exitCode);
  tether_client::RemoveDirectoryTree(dir);
  return met ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 20;
  int burstSeconds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--burst-seconds" && i + 1 < argc) {
      burstSeconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: pace_bench [--repeats N] [--burst-seconds S]\n");
      return 2;
    }
  }
  if (!simcam::runner::UnderRunner()) {
    return bench::RerunUnderRunner("pace_bench", TK_SIMCAM_RUNNER, argc, argv);
  }
  return Run(repeats, burstSeconds);
}
