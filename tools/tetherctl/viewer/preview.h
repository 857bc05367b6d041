// Previews made on the server from the image files, which are never
// changed: libjpeg-turbo's scaled decoding (only the DCT scale needed, not
// the full image) to at most 1920 px for the view, 240 px for the strip,
// and the histogram from the smallest. Kept in a cache bounded in
// bytes; decodes run one at a time, so a burst of requests cannot pile up
// full-size buffers.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PREVIEW_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PREVIEW_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "tools/tetherctl/viewer/timeline.h"

namespace viewer {

constexpr int kViewSide = 1920;
constexpr int kThumbSide = 240;

// Pixels decoded at the largest scale of libjpeg-turbo's set that fits
// maxSide on both sides (the smallest, 1/8, when none does).
struct Decoded {
  int width = 0;
  int height = 0;
  int fullWidth = 0;
  int fullHeight = 0;
  std::unique_ptr<uint8_t[]> rgb;  // width * height * 3
  int bands = 0;                   // decoded in, a few a thread; 1 for one whole decode
};

// The threads a preview's decode uses: the cores the process may run on,
// up to 12.
int DecodeThreads();

// Buffers that one decode after another reuses: a large file's (its bytes,
// its bands' files) are megabytes, whose fresh pages cost more to fault in
// than the copy into them. One decode at a time uses them.
class DecodeScratch {
 public:
  // At least size bytes, their contents left as they were; null when they
  // cannot be had.
  uint8_t* File(size_t size) { return Grow(&file_, size); }
  uint8_t* Bands(size_t size) { return Grow(&bands_, size); }
  size_t Bytes() const { return file_.capacity + bands_.capacity; }
  void Release() { *this = DecodeScratch(); }

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };
  static uint8_t* Grow(Buffer* buffer, size_t size);
  Buffer file_;
  Buffer bands_;
};

// Reads only [data, data + size). False for anything that is no JPEG, or
// whose smallest scale is still over 4096 px (a hostile header). With more
// than one thread, a file with restart markers on row boundaries is decoded
// in bands (jpeg_bands.h), a few a thread, into the same pixels a whole decode
// gives; any other file, or a band that fails, is decoded whole.
// The bands' files go into scratch when one is given; a banded decode marks
// its steps in marks.
bool DecodeScaled(const uint8_t* data, size_t size, int maxSide, Decoded* out, int threads = 1,
                  DecodeScratch* scratch = nullptr, const ImageMarks& marks = {});

// The pixels shrunk by a whole factor (the mean of each square) until both
// sides fit maxSide.
Decoded Shrink(const Decoded& pixels, int maxSide);

// RGB pixels as a JPEG of the given quality (4:2:0). With more than one
// thread, strips of it are encoded at once and joined (JoinJpegStrips); it
// decodes to the same pixels.
bool EncodeJpeg(const Decoded& pixels, int quality, std::string* jpeg, int threads = 1);

// Red, green, blue and luminance (Rec. 709), 256 bins each.
using Histogram = std::array<std::array<uint32_t, 256>, 4>;
Histogram MakeHistogram(const Decoded& pixels);
std::string HistogramJson(const Histogram& histogram, int fullWidth, int fullHeight);

// Whether the file starts as a JPEG does.
bool LooksLikeJpeg(const std::string& path);

// Previews by key ("12/view"), least recently used dropped first once the
// bytes held pass the budget.
class PreviewCache {
 public:
  explicit PreviewCache(size_t budgetBytes) : budget_(budgetBytes) {}
  std::shared_ptr<const std::string> Find(const std::string& key);
  void Put(const std::string& key, std::shared_ptr<const std::string> value);
  size_t Bytes();

 private:
  struct Entry {
    std::shared_ptr<const std::string> value;
    std::list<std::string>::iterator use;
  };
  const size_t budget_;
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::list<std::string> uses_ GUARDED_BY(mu_);  // most recent first
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

// Makes and caches the previews of image files: one scaled decode gives
// all three (the strip's shrunk from the view's, the histogram from the
// strip's, the smallest), since reading the entropy-coded data is most of a
// decode's cost at any scale.
class PreviewMaker {
 public:
  // The steps of each decode are marked in timeline, when one is given.
  explicit PreviewMaker(size_t budgetBytes, Timeline* timeline = nullptr)
      : cache_(budgetBytes), timeline_(timeline) {}
  // kind "view", "thumb" (a JPEG) or "histogram" (JSON); null when the file
  // cannot be read or decoded.
  std::shared_ptr<const std::string> Get(uint32_t id, const std::string& path,
                                         const std::string& kind);
  size_t CachedBytes() { return cache_.Bytes(); }
  // The cached preview, or null; never waits.
  std::shared_ptr<const std::string> Cached(uint32_t id, const std::string& kind);
  // Whether the previews of id are being made now.
  bool Making(uint32_t id);
  // Called, with no lock of this maker's held, whenever a preview is cached
  // or a decode ends (made or not). Set before any Get.
  void OnMade(std::function<void()> made) { onMade_ = std::move(made); }
  // Lets the decodes' buffers go when no decode has run for a while; the
  // next decode makes them again.
  void ReleaseIdleScratch();

 private:
  // Caches the three previews under id, each as soon as it is made; false
  // when the file cannot be read or decoded.
  bool MakeAll(uint32_t id, const std::string& path);
  void Publish(const std::string& key, std::shared_ptr<const std::string> value);
  PreviewCache cache_;
  base::Mutex mu_;
  bool making_ GUARDED_BY(mu_) = false;  // a decode runs: one at a time
  uint32_t makingId_ GUARDED_BY(mu_) = 0;
  base::CondVar made_;  // a preview was cached, or the decode ended
  // The running decode's (the one that set making_); between decodes, mu_'s.
  DecodeScratch scratch_;
  std::chrono::steady_clock::time_point lastDecode_ GUARDED_BY(mu_);
  std::function<void()> onMade_;
  Timeline* const timeline_;
};

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PREVIEW_H_
