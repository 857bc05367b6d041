// The live viewer of `tetherctl tether --view`, measured in Debian's headless
// Chromium:
//  - "fileDownloadComplete" to the new image drawn in the page (the view's
//    image loaded and its frame painted, timed by the page against the
//    moment tether mode hands the image over), median for a 1 MB and a
//    30 MB JPEG; target at most 150 ms;
//  - the preview's decode against `djpeg -scale 1/4` (libjpeg-turbo-progs)
//    on the same file, the bare way of the same scaled decode; target at
//    most 1.2 times. The preview's decode runs in bands on the cores and
//    djpeg on one, so the figure of the preview's decode on one thread is
//    shown beside it;
//  - 500 images in one session, each drawn by the page: the resident memory
//    of the process serving them over its base with the page open; target
//    at most 64 MiB.
// The images are photographs' stand-ins: noise over gradients, which JPEG
// compresses about as badly as detail, at 3 and 33 megapixels, with a
// restart marker at every row of blocks as cameras write them. The viewer
// runs in this process as in tetherctl's (the same library, the same
// calls), so its memory is this process's.
//
//   viewer_bench [--images N] [--draws N]
#include <sys/wait.h>
#include <unistd.h>

// clang-format off: jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "testing/browser/devtools_browser.h"
#include "tools/client/service_process.h"
#include "tools/tetherctl/viewer/preview.h"
#include "tools/tetherctl/viewer/timeline.h"
#include "tools/tetherctl/viewer/viewer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kDrawTargetMs = 150;
constexpr double kDecodeTargetRatio = 1.2;
constexpr double kMemoryTargetMiB = 64;
constexpr auto kBound = std::chrono::seconds(120);

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A JPEG of width x height: gradients under noise, at this quality, with a
// restart marker at every row of blocks, as cameras write them.
std::string MakeJpeg(int width, int height, int quality, int noise) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      const int n = static_cast<int>(random() % (2 * noise + 1)) - noise;
      p[0] = static_cast<uint8_t>(std::clamp(255 * x / width + n, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(255 * y / height + n, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(128 + n * 2, 0, 255));
    }
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.restart_in_rows = 1;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(c.next_scanline) * width * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  std::free(out);
  return jpeg;
}

// Each step of a draw, in ms after the image landed, over the draws of one
// sample: the server's marks, then the page's (the view's request from the
// browser's resource timing, the image loaded, its frame).
class DrawSteps {
 public:
  void Add(viewer::Viewer* view, devtools::Browser* browser, int id) {
    double landed = -1;
    std::vector<std::pair<std::string, double>> steps;
    for (const viewer::TimelineMark& m : view->DrawTimeline().Take()) {
      if (m.id != static_cast<uint32_t>(id)) continue;
      const double ms = static_cast<double>(m.unixUs) / 1000;
      if (std::string(m.step) == "landed") landed = ms;
      steps.emplace_back(m.step, ms);
    }
    const std::string page = browser->Eval(
        "(() => { const t = window.tkTimings.find((each) => each.id === " + std::to_string(id) +
        "); const r = performance.getEntriesByType('resource').filter((e) => e.name.includes("
        "'/image/" +
        std::to_string(id) +
        "/view')).pop(); performance.clearResourceTimings(); const o = performance.timeOrigin; "
        "return [t.arrived, r ? o + r.fetchStart : 0, r ? o + r.requestStart : 0, "
        "r ? o + r.responseStart : 0, r ? o + r.responseEnd : 0, t.loaded, t.drawn, "
        "r ? r.encodedBodySize : 0].join(' '); "
        "})()");
    const char* names[] = {
        "event in page", "view fetch", "view request sent", "view first byte", "view last byte",
        "view loaded",   "drawn"};
    const char* at = page.c_str();
    for (const char* name : names) {
      char* end = nullptr;
      const double ms = std::strtod(at, &end);
      if (end == at) break;
      at = end;
      if (ms > 0) steps.emplace_back(name, ms);
    }
    const double bytes = std::strtod(at, nullptr);
    if (bytes > 0) viewBytes_.push_back(bytes);
    if (landed < 0) return;
    std::map<std::string, double> first;  // a request asked again marks its step again
    for (const auto& [step, ms] : steps) first.emplace(step, ms);
    for (const auto& [step, ms] : first) offsets_[step].push_back(ms - landed);
  }

  void Print(const char* label) const {
    std::vector<std::pair<double, std::string>> steps;
    for (const auto& [step, ms] : offsets_) steps.emplace_back(bench::Median(ms), step);
    std::sort(steps.begin(), steps.end());
    std::printf("timeline, %s (median ms after landed):", label);
    for (size_t i = 0; i < steps.size(); ++i) {
      std::printf("%s %s %.1f", i == 0 ? "" : ",", steps[i].second.c_str(), steps[i].first);
    }
    std::printf("; the view %.0f KB\n", bench::Median(viewBytes_) / 1e3);
  }

 private:
  std::map<std::string, std::vector<double>> offsets_;
  std::vector<double> viewBytes_;
};

struct Sample {
  const char* label;
  std::string path;
  int width;
  int height;
};

// Lands a copy of the sample as the next image and waits for the page to
// draw it; the page's figure in ms, or -1.
double LandAndDraw(viewer::Viewer* view, devtools::Browser* browser, const Sample& sample,
                   const std::string& dir, int* landed, DrawSteps* timeline = nullptr) {
  const std::string path = dir + "/shot-" + std::to_string(++*landed) + ".jpg";
  fs::copy_file(sample.path, path, fs::copy_options::overwrite_existing);
  tetherctl::LandedImage image;
  image.captureId = static_cast<uint32_t>(*landed);
  image.path = path;
  image.cameraName = fs::path(path).filename();
  image.bytes = static_cast<double>(fs::file_size(path));
  image.completedUnixMs = UnixMs();
  view->ImageLanded(image);
  const std::string count = std::to_string(*landed);
  if (!browser->WaitFor("window.tkTimings.length >= " + count, kBound)) return -1;
  const double ms = std::atof(browser->Eval("window.tkTimings[" + count + " - 1].ms").c_str());
  fs::remove(path);  // the view's preview is made; the strip's comes from the cache or not at all
  if (timeline != nullptr) timeline->Add(view, browser, *landed);
  return ms;
}

double DjpegMs(const std::string& path) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("djpeg", "djpeg", "-scale", "1/4", "-outfile", "/dev/null", path.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double DecodeMs(const std::string& file, const Sample& s, int threads, viewer::Decoded* pixels) {
  const auto start = Clock::now();
  // At 1/4, as djpeg: the view's own scale differs with the image's size.
  viewer::DecodeScaled(reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                       std::max(s.width, s.height) / 4, pixels, threads);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// On one thread and on the preview's threads, both against djpeg, which
// decodes on one.
void DecodeFigures(const Sample& s, int runs) {
  std::ifstream in(s.path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> one;
  std::vector<double> banded;
  std::vector<double> bare;
  viewer::Decoded pixels;
  int bands = 0;
  for (int i = 0; i < runs; ++i) {
    one.push_back(DecodeMs(file, s, 1, &pixels));
    banded.push_back(DecodeMs(file, s, viewer::DecodeThreads(), &pixels));
    bands = pixels.bands;
    bare.push_back(DjpegMs(s.path));
  }
  const double ratio = bench::Median(banded) / bench::Median(bare);
  std::printf(
      "preview decode, %s (%dx%d to %dx%d): %.1f ms in %d bands, one thread %.1f ms; djpeg -scale "
      "1/4: %.1f ms; %.2fx, one thread %.2fx (target <= %.1fx) %s\n",
      s.label, s.width, s.height, pixels.width, pixels.height, bench::Median(banded), bands,
      bench::Median(one), bench::Median(bare), ratio, bench::Median(one) / bench::Median(bare),
      kDecodeTargetRatio, ratio <= kDecodeTargetRatio ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int images = 500;
  int draws = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--images") images = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--draws") draws = std::atoi(argv[i + 1]);
  }
  if (devtools::FindChromium().empty()) {
    std::fprintf(stderr, "viewer_bench: chromium is not installed\n");
    return 2;
  }
  const std::string dir = tether_client::MakeTempDirectory("tk_viewer_bench_");
  const Sample small{"1 MB JPEG", dir + "/small.jpg", 2048, 1536};
  const Sample large{"30 MB JPEG", dir + "/large.jpg", 7040, 4688};
  std::ofstream(small.path, std::ios::binary) << MakeJpeg(small.width, small.height, 90, 12);
  std::ofstream(large.path, std::ios::binary) << MakeJpeg(large.width, large.height, 95, 22);
  std::printf("samples: %s %.1f MB, %s %.1f MB\n", small.label,
              static_cast<double>(fs::file_size(small.path)) / 1e6, large.label,
              static_cast<double>(fs::file_size(large.path)) / 1e6);

  DecodeFigures(small, 9);
  DecodeFigures(large, 9);

  viewer::Viewer view;
  std::string url;
  std::string error;
  devtools::Browser browser;
  if (!view.Start(viewer::ViewAddress{}, &url, &error) ||
      !browser.Start(dir + "/profile", dir + "/chromium.log") || !browser.Open(url) ||
      !browser.WaitFor("session !== ''", kBound)) {
    std::fprintf(stderr, "viewer_bench: no page: %s\n", error.c_str());
    return 2;
  }
  view.CameraStateChanged(tetherctl::CameraState::kConnected);
  int landed = 0;
  // The base: serving, the page open, no image yet.
  const long baseKb = bench::StatusKb("self", "VmRSS");
  bench::ResetPeakRss("self");
  for (int i = 0; i < images; ++i) {
    if (LandAndDraw(&view, &browser, small, dir, &landed) < 0) {
      std::fprintf(stderr, "viewer_bench: image %d was not drawn\n", i + 1);
      return 2;
    }
  }
  const double overMiB = static_cast<double>(bench::StatusKb("self", "VmRSS") - baseKb) / 1024;
  const double peakMiB = static_cast<double>(bench::StatusKb("self", "VmHWM") - baseKb) / 1024;
  std::printf(
      "%d images in one session: resident %.1f MiB over the base, peak %.1f MiB over it (target "
      "<= %.0f MiB) %s\n",
      images, overMiB, peakMiB, kMemoryTargetMiB, peakMiB <= kMemoryTargetMiB ? "met" : "MISSED");
  // Every view's request stays in the page's resource timing until the
  // timeline takes it.
  browser.Eval("performance.setResourceTimingBufferSize(100000)");
  view.DrawTimeline().Enable(true);
  for (const Sample* s : {&small, &large}) {
    std::vector<double> ms;
    DrawSteps timeline;
    for (int i = 0; i < draws; ++i) {
      ms.push_back(LandAndDraw(&view, &browser, *s, dir, &landed, &timeline));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double median = bench::Median(ms);
    std::printf(
        "fileDownloadComplete -> drawn, %s: median %.0f ms, min %.0f, max %.0f (n=%d; target <= "
        "%.0f ms) %s\n",
        s->label, median, *std::min_element(ms.begin(), ms.end()),
        *std::max_element(ms.begin(), ms.end()), draws, kDrawTargetMs,
        median >= 0 && median <= kDrawTargetMs ? "met" : "MISSED");
    timeline.Print(s->label);
  }

  browser.Stop();
  view.Stop();
  tether_client::RemoveDirectoryTree(dir);
  return 0;
}
