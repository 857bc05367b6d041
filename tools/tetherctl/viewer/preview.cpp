#include "tools/tetherctl/viewer/preview.h"

#include <turbojpeg.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace viewer {
namespace {

// A header claiming more than this at 1/8 is refused: its pixels would not
// fit the memory the viewer may use.
constexpr int kLargestDecode = 4096;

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

bool ReadWhole(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return false;
  bytes->resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(bytes->data(), size);
  return static_cast<bool>(in);
}

}  // namespace

bool DecodeScaled(const uint8_t* data, size_t size, int maxSide, Decoded* out) {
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
  out->rgb = std::make_unique<uint8_t[]>(static_cast<size_t>(out->width) * out->height * 3);
  const int rc = tjDecompress2(handle.get(), data, static_cast<unsigned long>(size), out->rgb.get(),
                               out->width, 0, out->height, TJPF_RGB, TJFLAG_FASTDCT);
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
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      uint32_t sum[3] = {0, 0, 0};
      for (int dy = 0; dy < down; ++dy) {
        const uint8_t* row = pixels.rgb.get() + (static_cast<size_t>(y * down + dy) * pixels.width +
                                                 static_cast<size_t>(x) * across) *
                                                    3;
        for (int i = 0; i < across * 3; ++i) sum[i % 3] += row[i];
      }
      uint8_t* p = out.rgb.get() + (static_cast<size_t>(y) * out.width + x) * 3;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(sum[c] / (across * down));
    }
  }
  return out;
}

bool EncodeJpeg(const Decoded& pixels, int quality, std::string* jpeg) {
  TjHandle handle(tjInitCompress());
  if (handle.get() == nullptr) return false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), pixels.rgb.get(), pixels.width, 0, pixels.height,
                             TJPF_RGB, &buffer, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  if (rc == 0) jpeg->assign(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  return rc == 0;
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
  if (auto cached = cache_.Find(key)) return cached;
  base::MutexLock lock(&decodeMu_);
  // Another request may have made it while this one waited.
  if (auto cached = cache_.Find(key)) return cached;
  if (!MakeAll(id, path)) return nullptr;
  return cache_.Find(key);
}

bool PreviewMaker::MakeAll(uint32_t id, const std::string& path) {
  Decoded view;
  {
    std::string file;
    if (!ReadWhole(path, &file) || !DecodeScaled(reinterpret_cast<const uint8_t*>(file.data()),
                                                 file.size(), kViewSide, &view)) {
      return false;
    }
  }
  const Decoded thumb = Shrink(view, kThumbSide);
  auto viewJpeg = std::make_shared<std::string>();
  auto thumbJpeg = std::make_shared<std::string>();
  if (!EncodeJpeg(view, 88, viewJpeg.get()) || !EncodeJpeg(thumb, 80, thumbJpeg.get()))
    return false;
  const std::string prefix = std::to_string(id) + "/";
  // The strip's and the histogram go in last: the least likely to be dropped.
  cache_.Put(prefix + "view", std::move(viewJpeg));
  cache_.Put(prefix + "thumb", std::move(thumbJpeg));
  cache_.Put(prefix + "histogram", std::make_shared<const std::string>(HistogramJson(
                                       MakeHistogram(thumb), view.fullWidth, view.fullHeight)));
  return true;
}

}  // namespace viewer
