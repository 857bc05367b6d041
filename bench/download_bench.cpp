// Streaming downloads through the real service under simcam-runner: the
// time from "objectWasAdded" (sent just before GetObject) to
// "fileDownloadComplete" and the service's peak resident memory over its
// resident size before the download, against two bare libusb readers on the
// same emulated camera in the same run, in rounds taken in turn (the bare
// readers, then the service, every size once a round):
//   (a) N transfers in flight into a pre-touched ring, the data dropped
//       (the link's limit);
//   (b) the same reader writing each transfer to a file as it arrives,
//       fsync at the end.
// First the bare reader (a) is measured for 2 to 16 transfers of 256 KiB to
// 4 MiB; both bare readers then use the fastest of those, whatever the
// service uses. Reader (b) hands a buffer back for its next transfer only
// once it is written, as the service does.
// Targets: every size at >= 0.9x (b); peak memory over the base <= 16 MiB
// for every size.
//
//   download_bench [--sizes MB,MB,...] [--repeats N] [--bare N,KiB]
//   (re-runs itself under the runner; --bare gives the bare readers N
//   transfers of KiB each and skips the sweep, for repeated runs once a
//   sweep has named the fastest)
#include <cstdlib>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/portable_devices.h"
#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using tether_client::PluginClient;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

constexpr double kMB = 1e6;
constexpr uint64_t kSweepBytes = 200000000;
constexpr int kWaitMs = 300000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- the bare side: a shot announced through the platform layer, then read
// with libusb alone ---

struct Slot {
  libusb_transfer* transfer = nullptr;
  std::unique_ptr<uint8_t[]> buffer;
  int done = 0;
};

void LIBUSB_CALL Done(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

// GetObject with libusb alone: the data container read by `inFlight`
// transfers of `piece` bytes kept in flight; each one written to fd as it
// completes when fd >= 0. Seconds, < 0 on failure.
double BareDownload(libusb_context* ctx, libusb_device_handle* h, uint32_t handle, uint64_t bytes,
                    uint32_t tid, int inFlight, size_t piece, int fd) {
  std::vector<Slot> ring(static_cast<size_t>(inFlight));
  for (Slot& s : ring) {
    s.transfer = libusb_alloc_transfer(0);
    s.buffer.reset(new uint8_t[piece]);
    std::memset(s.buffer.get(), 0, piece);  // pre-touched
  }
  std::vector<uint8_t> command = bench::CommandContainer(simcam::kOpGetObject, tid, {handle});
  const uint64_t container = bytes + 12;
  auto start = Clock::now();
  int actual = 0;
  if (libusb_bulk_transfer(h, 0x02, command.data(), static_cast<int>(command.size()), &actual,
                           5000) != 0) {
    return -1;
  }
  uint64_t asked = 0, have = 0;
  bool ok = true;
  std::vector<Slot*> queue;
  auto submit = [&](Slot* s) {
    const int n = static_cast<int>(std::min<uint64_t>(piece, container - asked));
    s->done = 0;
    libusb_fill_bulk_transfer(s->transfer, h, 0x81, s->buffer.get(), n, Done, &s->done, 20000);
    if (libusb_submit_transfer(s->transfer) != 0) return false;
    asked += static_cast<uint64_t>(n);
    queue.push_back(s);
    return true;
  };
  for (Slot& s : ring) {
    if (asked < container) ok = ok && submit(&s);
  }
  while (!queue.empty()) {
    Slot* s = queue.front();
    queue.erase(queue.begin());
    while (!s->done) libusb_handle_events_completed(ctx, &s->done);
    if (s->transfer->status != LIBUSB_TRANSFER_COMPLETED) ok = false;
    const auto n = static_cast<size_t>(s->transfer->actual_length);
    if (ok && fd >= 0) {
      const size_t skip = have == 0 ? 12 : 0;
      ok = ::write(fd, s->buffer.get() + skip, n - skip) == static_cast<ssize_t>(n - skip);
    }
    have += n;
    if (ok && asked < container) ok = submit(s);
  }
  if (fd >= 0 && ::fsync(fd) != 0) ok = false;
  uint8_t response[512];
  if (libusb_bulk_transfer(h, 0x81, response, sizeof response, &actual, 5000) != 0) ok = false;
  const double seconds = Seconds(Clock::now() - start);
  for (Slot& s : ring) libusb_free_transfer(s.transfer);
  return ok && have == container ? seconds : -1;
}

// One shot read bare with each of the readers given; seconds per reader.
bool BareRun(libusb_context* ctx, uint64_t bytes, const std::vector<std::pair<int, size_t>>& cfgs,
             const std::string& file, std::vector<double>* seconds, std::vector<double>* filed) {
  static uint32_t tid = 0x70000000;
  uint32_t handle = 0;
  {
    auto device = bench::OpenCamera();
    if (!device || (handle = bench::Shoot("download_bench", device.get(), bytes)) == 0) {
      return false;
    }
  }
  libusb_device_handle* h = bench::OpenBare(ctx, ++tid);
  if (!h) return false;
  bool ok = true;
  for (const auto& [n, piece] : cfgs) {
    double s = BareDownload(ctx, h, handle, bytes, ++tid, n, piece, -1);
    ok = ok && s > 0;
    seconds->push_back(s);
    if (filed != nullptr) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      double f = BareDownload(ctx, h, handle, bytes, ++tid, n, piece, fd);
      ::close(fd);
      ::unlink(file.c_str());
      ok = ok && f > 0;
      filed->push_back(f);
    }
  }
  libusb_release_interface(h, 0);
  libusb_close(h);
  if (!ok) return false;
  auto device = bench::OpenCamera();
  return device && bench::Acknowledge(device.get(), handle);
}

// --- the service side ---

struct ServiceRun {
  double seconds = -1;
  long peakOverBaseKb = -1;
};

ServiceRun ServiceDownload(PluginClient* client, pid_t pid, uint64_t bytes, int32_t* id) {
  ServiceRun run;
  if (!bench::RunnerControl("download_bench", "imagebytes 0 " + std::to_string(bytes))) return run;
  const long baseKb = bench::StatusKb(std::to_string(pid), "VmRSS");
  bench::ResetPeakRss(std::to_string(pid));
  Clock::time_point added, complete;
  ReceivedMessage done;
  if (!client->SendRequest((*id)++, "doCapture") ||
      !bench::WaitFor(client, "objectWasAdded", 0, kWaitMs, &added) ||
      !bench::WaitFor(client, "fileDownloadComplete", 0, kWaitMs, &complete, &done)) {
    return run;
  }
  run.seconds = Seconds(complete - added);
  run.peakOverBaseKb = bench::StatusKb(std::to_string(pid), "VmHWM") - baseKb;
  std::error_code ignored;
  std::filesystem::remove(bench::TextIn(done, "file_path"), ignored);
  return run;
}

// A service started for one round: each size downloaded once; seconds per
// size appended, the largest peak over the base kept.
bool ServiceRound(const std::string& dir, const std::vector<uint64_t>& sizes,
                  std::vector<std::vector<double>>* seconds, long* peakKb,
                  long* peakOverUnconnectedKb) {
  tether_client::ServiceProcess service;
  PluginClient client;
  int32_t id = 1;
  long unconnectedKb = -1;
  if (!bench::OpenSession("download_bench", dir, TK_SERVICE_BINARY, &service, &client, &id, kWaitMs,
                          &unconnectedKb)) {
    return false;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    ServiceRun run = ServiceDownload(&client, service.pid(), sizes[i], &id);
    if (run.seconds < 0) {
      std::fprintf(stderr, "download_bench: service download failed\n");
      return false;
    }
    (*seconds)[i].push_back(run.seconds);
    *peakKb = std::max(*peakKb, run.peakOverBaseKb);
  }
  // The peak since the start, over the service before it opened the camera
  // (its transfer ring is made with the connection).
  *peakOverUnconnectedKb =
      std::max(*peakOverUnconnectedKb,
               bench::StatusKb(std::to_string(service.pid()), "VmHWM") - unconnectedKb);
  Clock::time_point at;
  client.SendRequest(id, "shutdown");
  bench::WaitFor(&client, "shutdownComplete", id, kWaitMs, &at);
  int exitCode;
  return service.WaitForExit(20000, &exitCode);
}

// The sweep: the fastest of the bare reader (a)'s counts and sizes.
bool Sweep(libusb_context* ctx, int repeats, int* bestInFlight, size_t* bestPiece) {
  std::printf("bare reader (a), 200 MB, MB/s, median of %d:\n  %-10s", repeats, "in flight");
  const size_t pieces[] = {256u << 10, 512u << 10, 1u << 20, 2u << 20, 4u << 20};
  for (size_t p : pieces) std::printf("%10zu KiB", p >> 10);
  std::printf("\n");
  double bestRate = 0;
  for (int n : {2, 4, 8, 16}) {
    std::printf("  %-10d", n);
    for (size_t p : pieces) {
      std::vector<double> s;
      for (int r = 0; r < repeats; ++r) {
        if (!BareRun(ctx, kSweepBytes, {{n, p}}, "", &s, nullptr)) return false;
      }
      const double rate = kSweepBytes / kMB / bench::Median(s);
      if (rate > bestRate) {
        bestRate = rate;
        *bestInFlight = n;
        *bestPiece = p;
      }
      std::printf("%14.1f", rate);
    }
    std::printf("\n");
  }
  std::printf("  the fastest: %d x %zu KiB, used by both bare readers below\n", *bestInFlight,
              *bestPiece >> 10);
  return true;
}

int Run(const std::vector<uint64_t>& sizes, int repeats, int bestInFlight, size_t bestPiece) {
  const std::string dir = bench::ServiceScratchFolder("tk_download_bench_");
  if (dir.empty()) return 1;
  const std::string images = dir + "/images";
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 2;

  if (bestInFlight == 0 && !Sweep(ctx, std::min(repeats, 3), &bestInFlight, &bestPiece)) return 1;

  // Rounds in turn, each size once per round: the bare readers, then a
  // service of its own, so that a machine whose speed drifts slows both alike.
  std::vector<std::vector<double>> bareA(sizes.size()), bareB(sizes.size()), service(sizes.size());
  long peakKb = 0, peakOverUnconnectedKb = 0;
  for (int r = 0; r < repeats; ++r) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (!BareRun(ctx, sizes[i], {{bestInFlight, bestPiece}}, images + "/bare.bin", &bareA[i],
                   &bareB[i])) {
        std::fprintf(stderr, "download_bench: bare read of %llu bytes failed\n",
                     static_cast<unsigned long long>(sizes[i]));
        return 1;
      }
    }
    if (!ServiceRound(dir, sizes, &service, &peakKb, &peakOverUnconnectedKb)) return 1;
  }
  libusb_exit(ctx);

  std::printf(
      "download through the service (\"objectWasAdded\" to \"fileDownloadComplete\"), "
      "median of %d; bare readers %d in flight x %zu KiB\n",
      repeats, bestInFlight, bestPiece >> 10);
  std::printf("  %8s %10s %10s %10s %8s %8s\n", "size", "service", "bare (a)", "bare (b)", "vs (a)",
              "vs (b)");
  bool met = peakKb <= 16 * 1024 && peakOverUnconnectedKb <= 16 * 1024;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double mb = static_cast<double>(sizes[i]) / kMB;
    const double rs = mb / bench::Median(service[i]), ra = mb / bench::Median(bareA[i]),
                 rb = mb / bench::Median(bareB[i]);
    std::printf("  %6.0fMB %8.1f/s %8.1f/s %8.1f/s %8.2f %8.2f\n", mb, rs, ra, rb, rs / ra,
                rs / rb);
    met = met && rs >= 0.9 * rb;
  }
  // Each round's service against the bare reader (b) of the same round.
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::printf("  %6.0fMB vs (b) per round:", static_cast<double>(sizes[i]) / kMB);
    for (size_t r = 0; r < service[i].size(); ++r) {
      std::printf(" %.2f", bareB[i][r] / service[i][r]);
    }
    std::printf("\n");
  }
  std::printf(
      "  the service's peak resident memory over its size before each download: %.1f MiB; "
      "over its size before it opened the camera: %.1f MiB\n",
      peakKb / 1024.0, peakOverUnconnectedKb / 1024.0);
  std::printf("targets: every size >= 0.90x (b); peak over base <= 16 MiB: %s\n",
              met ? "met" : "MISSED");
  tether_client::RemoveDirectoryTree(dir);
  return met ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes = {5000000, 50000000, 200000000, 1000000000};
  int repeats = 3;
  int bareInFlight = 0;
  size_t barePiece = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string mb; std::getline(list, mb, ',');) {
        sizes.push_back(static_cast<uint64_t>(std::atof(mb.c_str()) * 1e6));
      }
    } else if (arg == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--bare" && i + 1 < argc) {
      unsigned n = 0, kib = 0;
      if (std::sscanf(argv[++i], "%u,%u", &n, &kib) != 2 || n == 0 || kib == 0) return 2;
      bareInFlight = static_cast<int>(n);
      barePiece = static_cast<size_t>(kib) << 10;
    } else {
      std::fprintf(stderr,
                   "usage: download_bench [--sizes MB,MB,...] [--repeats N] [--bare N,KiB]\n");
      return 2;
    }
  }
  if (!simcam::runner::UnderRunner()) {
    return bench::RerunUnderRunner("download_bench", TK_SIMCAM_RUNNER, argc, argv);
  }
  return Run(sizes, repeats, bareInFlight, barePiece);
}
