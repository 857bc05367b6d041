// GetObject through the libusb layer (the PortableDevice the platform's
// manager opens) against a bare libusb read of the same container on the
// same emulated device, for 5, 50 and 200 MB objects; and the peak resident
// memory of the 200 MB download as a multiple of the object size. The
// emulation's own cost (every URB's memory crosses a socket to the runner)
// is in both figures, so the ratio is what the layer adds.
//
//   usb_bench [repeats, default 3]   (re-runs itself under the runner)
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/portable_devices.h"
#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMB = 1e6;

// GetObject through the layer into one block; seconds, or < 0 on failure.
double LayerDownload(platform::PortableDevice* d, uint32_t handle, size_t bytes) {
  std::unique_ptr<platform::DataTransfer> transfer;
  auto start = Clock::now();
  if (!d->ExecuteWithDataIn(simcam::kOpGetObject, &handle, 1, &transfer).ok() ||
      transfer->TotalSize() != bytes) {
    return -1;
  }
  const uint32_t total = transfer->TotalSize();
  std::unique_ptr<uint8_t[]> block(new uint8_t[total]);
  uint32_t have = 0;
  while (have < total) {
    uint32_t got = 0;
    if (!transfer->Read(block.get() + have, total - have, &got).ok() || got == 0) {
      return -1;
    }
    have += got;
  }
  if (!transfer->End().ok()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same GetObject with libusb alone: the command container, the data
// container read straight into one block by transfers of `piece` bytes (0:
// one transfer for all of it), the response container.
double BareDownload(libusb_device_handle* h, uint32_t handle, size_t bytes, uint32_t tid,
                    size_t piece) {
  std::vector<uint8_t> command = bench::CommandContainer(simcam::kOpGetObject, tid, {handle});
  const size_t container = bytes + 12;
  const size_t capacity = (container + 511) / 512 * 512 + 512;
  if (piece == 0) piece = capacity;
  std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
  auto start = Clock::now();
  int actual = 0;
  if (libusb_bulk_transfer(h, 0x02, command.data(), static_cast<int>(command.size()), &actual,
                           5000) != 0) {
    return -1;
  }
  size_t have = 0;
  for (;;) {
    int n = static_cast<int>(std::min(piece, capacity - have));
    if (libusb_bulk_transfer(h, 0x81, block.get() + have, n, &actual, 20000) != 0) return -1;
    have += static_cast<size_t>(actual);
    if (actual < n) break;  // short or zero-length packet: the container ended
  }
  if (have != container) return -1;
  uint8_t response[512];
  if (libusb_bulk_transfer(h, 0x81, response, sizeof response, &actual, 5000) != 0 || actual < 12) {
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (!simcam::runner::UnderRunner()) {
    return bench::RerunUnderRunner("usb_bench", TK_SIMCAM_RUNNER, argc, argv);
  }
  const int repeats = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 2;

  std::printf("GetObject over emulated USB (umockdev), best of %d\n", repeats);
  std::printf("%8s %14s %14s %8s\n", "size", "layer MB/s", "bare MB/s", "ratio");
  const size_t sizes[] = {5000000, 50000000, 200000000};
  long peakKb = -1, beforeKb = -1;
  uint32_t tid = 0x70000000;
  for (size_t bytes : sizes) {
    double bestLayer = 1e30, bestBare = 1e30;
    for (int r = 0; r < repeats; ++r) {
      auto device = bench::OpenCamera();
      if (!device) {
        std::fprintf(stderr, "usb_bench: camera not found\n");
        return 1;
      }
      uint32_t handle = bench::Shoot("usb_bench", device.get(), bytes);
      if (handle == 0) return 1;
      const bool measureMemory = bytes == sizes[2] && r == 0;
      if (measureMemory) {
        beforeKb = bench::StatusKb("self", "VmRSS");
        bench::ResetPeakRss("self");
      }
      double layer = LayerDownload(device.get(), handle, bytes);
      if (measureMemory) peakKb = bench::StatusKb("self", "VmHWM");
      if (layer < 0) {
        std::fprintf(stderr, "usb_bench: layer download failed\n");
        return 1;
      }
      device.reset();  // frees the interface for the bare read

      libusb_device_handle* h = bench::OpenBare(ctx, ++tid);
      if (!h) return 1;
      // Whichever bare read is faster: 1 MiB transfers or a single one.
      double bare = BareDownload(h, handle, bytes, ++tid, 1u << 20);
      double single = BareDownload(h, handle, bytes, ++tid, 0);
      if (single >= 0 && (bare < 0 || single < bare)) bare = single;
      libusb_release_interface(h, 0);
      libusb_close(h);
      if (bare < 0) {
        std::fprintf(stderr, "usb_bench: bare libusb download failed\n");
        return 1;
      }
      device = bench::OpenCamera();
      if (!device || !bench::Acknowledge(device.get(), handle)) return 1;
      bestLayer = std::min(bestLayer, layer);
      bestBare = std::min(bestBare, bare);
    }
    double layerRate = bytes / kMB / bestLayer, bareRate = bytes / kMB / bestBare;
    std::printf("%6zuMB %14.1f %14.1f %8.2f\n", bytes / 1000000, layerRate, bareRate,
                layerRate / bareRate);
  }
  const double objectKb = sizes[2] / 1024.0;
  std::printf(
      "peak RSS during the 200 MB download: %.1f MB = %.2fx the object "
      "(%.1f MB resident before it; growth %.2fx)\n",
      peakKb / 1024.0, peakKb / objectKb, beforeKb / 1024.0, (peakKb - beforeKb) / objectKb);
  std::printf("target: at most 1.10x the object plus a few MB\n");
  libusb_exit(ctx);
  return 0;
}
