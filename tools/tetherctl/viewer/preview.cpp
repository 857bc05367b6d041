#include "tools/tetherctl/viewer/preview.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

#include "tools/tetherctl/viewer/jpeg_bands.h"
#include "tools/tetherctl/viewer/timeline.h"

namespace viewer {
namespace {

// A header claiming more than this at 1/8 is refused: its pixels would not
// fit the memory the viewer may use.
constexpr int kLargestDecode = 4096;
// Less than this much of the file is not worth a band of its own.
constexpr size_t kBandBytes = 64u << 10;
constexpr int kBandsPerThread = 3;
// The same for the whole file and for its bands, so both give the same pixels.
constexpr int kDecodeFlags = TJFLAG_FASTDCT;
// A burst of shots reuses one decode's buffers; a pause lets them go.
constexpr auto kScratchKept = std::chrono::seconds(3);

// One libjpeg-turbo handle for the scope of a call.
class TjHandle {
 public:
  explicit TjHandle(tjhandle handle) : handle_(handle) {}
  ~TjHandle() {
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  tjhandle get() const { return handle_; }

 private:
  tjhandle handle_;
};

// Reads [from, to) of the file at its offsets.
bool ReadPart(int fd, uint8_t* bytes, size_t from, size_t to) {
  while (from < to) {
    const ssize_t n = pread(fd, bytes + from, to - from, static_cast<off_t>(from));
    if (n <= 0) return false;
    from += static_cast<size_t>(n);
  }
  return true;
}

// The whole file into scratch, in parts read at once on as many threads: the
// copy out of the page cache is most of a large file's read.
bool ReadWhole(const std::string& path, int threads, DecodeScratch* scratch, uint8_t** bytes,
               size_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && st.st_size > 0;
  if (ok) {
    *size = static_cast<size_t>(st.st_size);
    *bytes = scratch->File(*size);
    ok = *bytes != nullptr;
  }
  if (ok) {
    const size_t parts = std::clamp<size_t>(*size / kBandBytes, 1, static_cast<size_t>(threads));
    std::atomic<bool> read{true};
    std::vector<std::thread> readers;
    for (size_t i = 1; i < parts; ++i) {
      readers.emplace_back([&, i] {
        if (!ReadPart(fd, *bytes, *size * i / parts, *size * (i + 1) / parts)) read = false;
      });
    }
    ok = ReadPart(fd, *bytes, 0, *size / parts);
    for (std::thread& reader : readers) reader.join();
    ok = ok && read;
  }
  close(fd);
  return ok;
}

// Scaled as the picture is, each band's rows start on a whole output row.
bool DecodeBand(const uint8_t* jpeg, size_t size, const JpegBand& band,
                const tjscalingfactor& scale, Decoded* out) {
  TjHandle handle(tjInitDecompress());
  const int row = band.firstRow * scale.num / scale.denom;
  const int rows = TJSCALED(band.rows, scale);
  if (handle.get() == nullptr || row + rows > out->height) return false;
  const int pitch = out->width * 3;
  // Any complaint, a warning too, sends the file back to one whole decode.
  return tjDecompress2(handle.get(), jpeg, static_cast<unsigned long>(size),
                       out->rgb.get() + static_cast<size_t>(row) * pitch, out->width, pitch, rows,
                       TJPF_RGB, kDecodeFlags) == 0;
}

// Bands taken in turn by this thread and the others: a few a thread, so
// that a thread the machine's other work holds up holds up little of the
// picture. The bands' files share one buffer: one allocation, not one a band.
bool DecodeBands(const uint8_t* data, size_t size, const tjscalingfactor& scale, int threads,
                 DecodeScratch* scratch, const ImageMarks& marks, Decoded* out) {
  JpegBands plan;
  if (!PlanJpegBands(data, size, threads * kBandsPerThread, kBandBytes, &plan)) return false;
  marks.Note("planned");
  const bool belowFull = scale.num < scale.denom;
  if (plan.verticalSubsampling != 1 && !(plan.verticalSubsampling == 2 && belowFull)) return false;
  std::vector<size_t> starts{0};
  for (const JpegBand& band : plan.bands) {
    if (band.firstRow * scale.num % scale.denom != 0) return false;
    starts.push_back(starts.back() + BandJpegSize(plan, band));
  }
  uint8_t* const files = scratch->Bands(starts.back());
  if (files == nullptr) return false;
  std::atomic<bool> ok{true};
  std::atomic<size_t> next{0};
  const auto decode = [&] {
    for (size_t i = next++; i < plan.bands.size() && ok; i = next++) {
      WriteBandJpeg(plan, data, plan.bands[i], files + starts[i]);
      if (!DecodeBand(files + starts[i], starts[i + 1] - starts[i], plan.bands[i], scale, out))
        ok = false;
    }
  };
  const size_t helpers = std::min(plan.bands.size(), static_cast<size_t>(threads)) - 1;
  std::vector<std::thread> workers;
  workers.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) workers.emplace_back(decode);
  decode();
  for (std::thread& worker : workers) worker.join();
  marks.Note("decoded");
  out->bands = static_cast<int>(plan.bands.size());
  return ok;
}

}  // namespace

int DecodeThreads() {
  // The cores this process may run on (a cpuset or taskset leaves fewer than
  // the machine has): one thread more than them only waits its turn.
  static const int kThreads = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0
                          ? CPU_COUNT(&set)
                          : static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, 12);
  }();
  return kThreads;
}

uint8_t* DecodeScratch::Grow(Buffer* buffer, size_t size) {
  if (buffer->capacity < size) {
    // A little over, so that the next file, a little larger, fits too.
    const size_t capacity = size + size / 8;
    buffer->bytes.reset();
    buffer->capacity = 0;
    buffer->bytes.reset(new (std::nothrow) uint8_t[capacity]);
    if (buffer->bytes == nullptr) return nullptr;
    buffer->capacity = capacity;
  }
  return buffer->bytes.get();
}

bool DecodeScaled(const uint8_t* data, size_t size, int maxSide, Decoded* out, int threads,
                  DecodeScratch* scratch, const ImageMarks& marks) {
  TjHandle handle(tjInitDecompress());
  if (handle.get() == nullptr || size > 0xFFFFFFFFu) return false;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return false;
  }
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor chosen{1, 8};
  double best = 0;
  for (int i = 0; i < count; ++i) {
    const tjscalingfactor f = factors[i];
    const double ratio = static_cast<double>(f.num) / f.denom;
    if (ratio <= 1 && TJSCALED(width, f) <= maxSide && TJSCALED(height, f) <= maxSide &&
        ratio > best) {
      best = ratio;
      chosen = f;
    }
  }
  out->fullWidth = width;
  out->fullHeight = height;
  out->width = TJSCALED(width, chosen);
  out->height = TJSCALED(height, chosen);
  if (out->width > kLargestDecode || out->height > kLargestDecode) return false;
  out->rgb =
      std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(out->width) * out->height * 3);
  DecodeScratch own;
  if (threads > 1 &&
      DecodeBands(data, size, chosen, threads, scratch != nullptr ? scratch : &own, marks, out)) {
    return true;
  }
  out->bands = 1;
  const int rc = tjDecompress2(handle.get(), data, static_cast<unsigned long>(size), out->rgb.get(),
                               out->width, 0, out->height, TJPF_RGB, kDecodeFlags);
  // A warning (a truncated file) still leaves a picture worth showing.
  return rc == 0 || tjGetErrorCode(handle.get()) == TJERR_WARNING;
}

Decoded Shrink(const Decoded& pixels, int maxSide) {
  const int factor = std::max((std::max(pixels.width, pixels.height) + maxSide - 1) / maxSide, 1);
  Decoded out;
  out.fullWidth = pixels.fullWidth;
  out.fullHeight = pixels.fullHeight;
  out.width = std::max(pixels.width / factor, 1);
  out.height = std::max(pixels.height / factor, 1);
  out.rgb = std::make_unique<uint8_t[]>(static_cast<size_t>(out.width) * out.height * 3);
  const int across = std::min(factor, pixels.width);
  const int down = std::min(factor, pixels.height);
  const size_t pitch = static_cast<size_t>(pixels.width) * 3;
  for (int y = 0; y < out.height; ++y) {
    uint8_t* p = out.rgb.get() + static_cast<size_t>(y) * out.width * 3;
    for (int x = 0; x < out.width; ++x, p += 3) {
      uint32_t sum[3] = {0, 0, 0};
      const uint8_t* square = pixels.rgb.get() + static_cast<size_t>(y) * down * pitch +
                              static_cast<size_t>(x) * across * 3;
      const size_t squareBytes = static_cast<size_t>(across) * 3;
      for (int dy = 0; dy < down; ++dy, square += pitch) {
        for (const uint8_t* q = square; q < square + squareBytes; q += 3) {
          sum[0] += q[0];
          sum[1] += q[1];
          sum[2] += q[2];
        }
      }
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(sum[c] / (across * down));
    }
  }
  return out;
}

namespace {

bool EncodeRows(const Decoded& pixels, int firstRow, int rows, int quality, std::string* jpeg) {
  TjHandle handle(tjInitCompress());
  if (handle.get() == nullptr) return false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int pitch = pixels.width * 3;
  const int rc = tjCompress2(handle.get(), pixels.rgb.get() + static_cast<size_t>(firstRow) * pitch,
                             pixels.width, pitch, rows, TJPF_RGB, &buffer, &size, TJSAMP_420,
                             quality, TJFLAG_FASTDCT);
  if (rc == 0) jpeg->assign(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  return rc == 0;
}

}  // namespace

bool EncodeJpeg(const Decoded& pixels, int quality, std::string* jpeg, int threads) {
  // Strips of whole 4:2:0 MCU rows, joined with a restart between them.
  const int stripRows = (pixels.height / std::max(threads, 1) + 15) / 16 * 16;
  const int strips = stripRows == 0 ? 1 : (pixels.height + stripRows - 1) / stripRows;
  if (strips > 1) {
    std::vector<std::string> parts(static_cast<size_t>(strips));
    std::atomic<bool> ok{true};
    const auto encode = [&](int i) {
      const int rows = std::min(stripRows, pixels.height - i * stripRows);
      if (!EncodeRows(pixels, i * stripRows, rows, quality, &parts[i])) ok = false;
    };
    std::vector<std::thread> workers;
    for (int i = 1; i < strips; ++i) workers.emplace_back(encode, i);
    encode(0);
    for (std::thread& worker : workers) worker.join();
    if (ok && JoinJpegStrips(parts, stripRows, jpeg)) return true;
  }
  return EncodeRows(pixels, 0, pixels.height, quality, jpeg);
}

Histogram MakeHistogram(const Decoded& pixels) {
  Histogram h{};
  const size_t count = static_cast<size_t>(pixels.width) * pixels.height;
  const uint8_t* p = pixels.rgb.get();
  for (size_t i = 0; i < count; ++i, p += 3) {
    ++h[0][p[0]];
    ++h[1][p[1]];
    ++h[2][p[2]];
    ++h[3][(2126 * p[0] + 7152 * p[1] + 722 * p[2] + 5000) / 10000];
  }
  return h;
}

std::string HistogramJson(const Histogram& histogram, int fullWidth, int fullHeight) {
  std::string json = "{\"width\":" + std::to_string(fullWidth) +
                     ",\"height\":" + std::to_string(fullHeight) + ",\"bins\":[";
  for (size_t channel = 0; channel < histogram.size(); ++channel) {
    json += channel == 0 ? "[" : ",[";
    for (size_t bin = 0; bin < 256; ++bin) {
      if (bin != 0) json += ',';
      json += std::to_string(histogram[channel][bin]);
    }
    json += ']';
  }
  return json + "]}";
}

bool LooksLikeJpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char magic[3] = {};
  in.read(reinterpret_cast<char*>(magic), sizeof magic);
  return in.gcount() == 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
}

std::shared_ptr<const std::string> PreviewCache::Find(const std::string& key) {
  base::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.value;
}

void PreviewCache::Put(const std::string& key, std::shared_ptr<const std::string> value) {
  base::MutexLock lock(&mu_);
  if (value->size() > budget_ || entries_.count(key) != 0) return;
  uses_.push_front(key);
  bytes_ += value->size();
  entries_[key] = Entry{std::move(value), uses_.begin()};
  while (bytes_ > budget_) {
    auto oldest = entries_.find(uses_.back());
    bytes_ -= oldest->second.value->size();
    entries_.erase(oldest);
    uses_.pop_back();
  }
}

size_t PreviewCache::Bytes() {
  base::MutexLock lock(&mu_);
  return bytes_;
}

std::shared_ptr<const std::string> PreviewMaker::Get(uint32_t id, const std::string& path,
                                                     const std::string& kind) {
  const std::string key = std::to_string(id) + "/" + kind;
  base::MutexLock lock(&mu_);
  // Another request's decode may make this one's preview meanwhile.
  while (true) {
    if (auto cached = cache_.Find(key)) return cached;
    if (!making_) break;
    made_.Wait(&mu_);
  }
  making_ = true;
  makingId_ = id;
  mu_.Unlock();
  const bool ok = MakeAll(id, path);
  mu_.Lock();
  making_ = false;
  lastDecode_ = std::chrono::steady_clock::now();
  made_.SignalAll();
  mu_.Unlock();
  if (onMade_) onMade_();
  mu_.Lock();
  return ok ? cache_.Find(key) : nullptr;
}

std::shared_ptr<const std::string> PreviewMaker::Cached(uint32_t id, const std::string& kind) {
  return cache_.Find(std::to_string(id) + "/" + kind);
}

bool PreviewMaker::Making(uint32_t id) {
  base::MutexLock lock(&mu_);
  return making_ && makingId_ == id;
}

void PreviewMaker::ReleaseIdleScratch() {
  base::MutexLock lock(&mu_);
  if (!making_ && std::chrono::steady_clock::now() - lastDecode_ >= kScratchKept) {
    scratch_.Release();
  }
}

void PreviewMaker::Publish(const std::string& key, std::shared_ptr<const std::string> value) {
  {
    base::MutexLock lock(&mu_);
    cache_.Put(key, std::move(value));
    made_.SignalAll();
  }
  if (onMade_) onMade_();
}

bool PreviewMaker::MakeAll(uint32_t id, const std::string& path) {
  const ImageMarks marks{timeline_, id};
  marks.Note("decode started");
  Decoded view;
  uint8_t* file = nullptr;
  size_t size = 0;
  if (!ReadWhole(path, DecodeThreads(), &scratch_, &file, &size)) return false;
  marks.Note("file read");
  if (!DecodeScaled(file, size, kViewSide, &view, DecodeThreads(), &scratch_, marks)) return false;
  // The strip's preview and the histogram beside the view's encode, each
  // handed out as soon as it is made: a request of the page's waiting for
  // one of them holds up the server's thread it came on, and the view's
  // request may be queued behind it on the same thread.
  const std::string prefix = std::to_string(id) + "/";
  bool thumbOk = false;
  std::thread side([&] {
    const Decoded thumb = Shrink(view, kThumbSide);
    auto thumbJpeg = std::make_shared<std::string>();
    thumbOk = EncodeJpeg(thumb, 80, thumbJpeg.get());
    if (!thumbOk) return;
    Publish(prefix + "thumb", std::move(thumbJpeg));
    Publish(prefix + "histogram", std::make_shared<const std::string>(HistogramJson(
                                      MakeHistogram(thumb), view.fullWidth, view.fullHeight)));
  });
  auto viewJpeg = std::make_shared<std::string>();
  const bool viewOk = EncodeJpeg(view, 88, viewJpeg.get(), DecodeThreads());
  marks.Note("view encoded");
  if (viewOk) Publish(prefix + "view", std::move(viewJpeg));
  side.join();
  if (!viewOk || !thumbOk) return false;
  return true;
}

}  // namespace viewer
