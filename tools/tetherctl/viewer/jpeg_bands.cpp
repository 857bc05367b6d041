#include "tools/tetherctl/viewer/jpeg_bands.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <thread>

namespace viewer {
namespace {

constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kRst0 = 0xD0;
constexpr uint8_t kSos = 0xDA;
// More restarts than this (a restart every few blocks of a huge picture) are
// not worth their list: such a file is decoded whole.
constexpr uint64_t kMostMarkers = 1u << 20;
// Less of the scan than this is not worth a thread of its own to look for
// its markers in.
constexpr size_t kScanPartBytes = 1u << 20;
constexpr int kMostScanParts = 12;

uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// What the segments before the scan say.
struct Frame {
  int width = 0;
  int height = 0;
  int components = 0;
  int hMax = 0;
  int vMax = 0;
  int vMin = 4;
  uint32_t restartInterval = 0;
  size_t scanStart = 0;  // the first byte of entropy-coded data
};

bool ReadFrame(const uint8_t* p, uint32_t length, std::vector<uint8_t>* head, JpegBands* plan,
               Frame* frame) {
  if (frame->components != 0 || length < 8 || p[4] != 8) return false;  // 8-bit samples only
  frame->height = static_cast<int>(Be16(p + 5));
  frame->width = static_cast<int>(Be16(p + 7));
  frame->components = p[9];
  if (frame->height == 0 || frame->width == 0 || frame->components == 0 ||
      length != 8 + 3u * frame->components) {
    return false;
  }
  for (int c = 0; c < frame->components; ++c) {
    const int h = p[11 + 3 * c] >> 4;
    const int v = p[11 + 3 * c] & 15;
    if (h < 1 || h > 4 || v < 1 || v > 4) return false;
    frame->hMax = std::max(frame->hMax, h);
    frame->vMax = std::max(frame->vMax, v);
    frame->vMin = std::min(frame->vMin, v);
  }
  bool twoFactors = true;
  for (int c = 0; c < frame->components; ++c) {
    const int v = p[11 + 3 * c] & 15;
    twoFactors = twoFactors && (v == frame->vMax || v == frame->vMin);
  }
  plan->verticalSubsampling = frame->vMax == frame->vMin                     ? 1
                              : twoFactors && frame->vMax == 2 * frame->vMin ? 2
                                                                             : 0;
  plan->heightAt = head->size() + 5;
  return true;
}

// One interleaved (or single-component) scan of the whole spectrum.
bool ReadScanHeader(const uint8_t* p, uint32_t length, const Frame& frame) {
  if (length < 6) return false;
  const int count = p[4];
  return count == frame.components && length == 6u + 2 * count && p[5 + 2 * count] == 0 &&
         p[6 + 2 * count] == 63 && p[7 + 2 * count] == 0;
}

// The segments up to the scan: the tables and the frame go into head, the
// rest (EXIF, comments, previews) is dropped.
bool ReadSegments(const uint8_t* data, size_t size, JpegBands* plan, Frame* frame) {
  if (size < 4 || data[0] != 0xFF || data[1] != kSoi) return false;
  std::vector<uint8_t>& head = plan->head;
  head.assign(data, data + 2);
  size_t at = 2;
  while (true) {
    while (at + 1 < size && data[at] == 0xFF && data[at + 1] == 0xFF) ++at;  // fill bytes
    if (at + 4 > size || data[at] != 0xFF) return false;
    const uint8_t marker = data[at + 1];
    const uint32_t length = Be16(data + at + 2);
    if (length < 2 || length > size - at - 2) return false;
    const uint8_t* segment = data + at;
    bool keep = marker == 0xDB || marker == 0xC4 || marker == 0xE0 || marker == 0xEE;
    if (marker == 0xC0 || marker == 0xC1) {  // baseline or extended, Huffman-coded
      if (!ReadFrame(segment, length, &head, plan, frame)) return false;
      keep = true;
    } else if (marker == 0xDD) {
      if (length != 4) return false;
      frame->restartInterval = Be16(segment + 4);
      keep = true;
    } else if (marker == kSos) {
      if (!ReadScanHeader(segment, length, *frame)) return false;
      head.insert(head.end(), segment, segment + 2 + length);
      frame->scanStart = at + 2 + length;
      return true;
    } else if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC4) || marker == kEoi ||
               (marker >= kRst0 && marker <= kRst0 + 7) || marker == 0x01) {
      return false;  // progressive, lossless or arithmetic-coded, or no scan at all
    }
    if (keep) head.insert(head.end(), segment, segment + 2 + length);
    at += 2 + length;
  }
}

// What one part of the scan holds: its restart markers up to the first
// other marker, which ends the scan.
struct Part {
  std::vector<size_t> markers;
  size_t stop = SIZE_MAX;  // that other marker, or past the part
  bool ok = true;          // false: a 0xFF ends the file, or too many markers
};

// Every 0xFF in [from, to) is looked at with the byte after it: a stuffed
// zero and a fill byte go on, a restart is kept, anything else stops. found
// counts the markers of every part, so that a file full of them stops all
// the parts early; those after the scan's end count too, hence a bound well
// over the scan's own.
void ScanPart(const uint8_t* data, size_t size, size_t from, size_t to, uint64_t bound,
              std::atomic<uint64_t>* found, Part* part) {
  size_t at = from;
  while (at < to) {
    const void* hit = std::memchr(data + at, 0xFF, to - at);
    if (hit == nullptr) return;
    const auto i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    at = i + 1;
    if (i + 1 >= size) {
      part->ok = false;
      return;
    }
    const uint8_t next = data[i + 1];
    if (next == 0x00 || next == 0xFF) continue;
    if (next < kRst0 || next > kRst0 + 7) {
      part->stop = i;
      return;
    }
    if (found->fetch_add(1, std::memory_order_relaxed) >= bound) {
      part->ok = false;
      return;
    }
    part->markers.push_back(i);
  }
}

// Every restart marker of the scan from `from`, at most `most`, which must
// come in order and end at EOI; where the scan ends. A large scan is cut
// into parts looked at on threads of their own.
bool FindMarkers(const uint8_t* data, size_t size, size_t from, uint64_t most, int threads,
                 std::vector<size_t>* markers, size_t* scanEnd) {
  if (from >= size) return false;
  const size_t count =
      std::clamp<size_t>((size - from) / kScanPartBytes, 1,
                         static_cast<size_t>(std::clamp(threads, 1, kMostScanParts)));
  std::vector<Part> parts(count);
  std::atomic<uint64_t> found{0};
  const auto scan = [&](size_t i) {
    ScanPart(data, size, from + (size - from) * i / count, from + (size - from) * (i + 1) / count,
             most + kMostMarkers, &found, &parts[i]);
  };
  std::vector<std::thread> workers;
  workers.reserve(count - 1);
  for (size_t i = 1; i < count; ++i) workers.emplace_back(scan, i);
  scan(0);
  for (std::thread& worker : workers) worker.join();
  // As the scan from the start would have: up to the first part that stops.
  for (const Part& part : parts) {
    if (part.stop == SIZE_MAX && !part.ok) return false;
    markers->insert(markers->end(), part.markers.begin(), part.markers.end());
    if (markers->size() > most) return false;
    if (part.stop != SIZE_MAX) {
      for (size_t m = 0; m < markers->size(); ++m) {
        if (data[(*markers)[m] + 1] - kRst0 != static_cast<int>(m % 8)) return false;
      }
      *scanEnd = part.stop;
      return data[part.stop + 1] == kEoi;
    }
  }
  return false;
}

}  // namespace

bool PlanJpegBands(const uint8_t* data, size_t size, int maxBands, size_t minBandBytes,
                   JpegBands* plan) {
  Frame frame;
  *plan = JpegBands{};
  if (maxBands < 2 || !ReadSegments(data, size, plan, &frame) || frame.components == 0 ||
      frame.restartInterval == 0) {
    *plan = JpegBands{};
    return false;
  }
  // A single component's MCU is one block; an interleaved one covers the
  // largest sampling factors' blocks.
  const int mcuWidth = frame.components == 1 ? 8 : 8 * frame.hMax;
  const int mcuHeight = frame.components == 1 ? 8 : 8 * frame.vMax;
  const uint64_t perRow = (static_cast<uint64_t>(frame.width) + mcuWidth - 1) / mcuWidth;
  const uint64_t rows = (static_cast<uint64_t>(frame.height) + mcuHeight - 1) / mcuHeight;
  const uint64_t interval = frame.restartInterval;
  const uint64_t intervals = (perRow * rows + interval - 1) / interval;
  size_t scanEnd = 0;
  if (intervals - 1 > kMostMarkers || !FindMarkers(data, size, frame.scanStart, intervals - 1,
                                                   maxBands, &plan->markers, &scanEnd)) {
    *plan = JpegBands{};
    return false;
  }
  // Bands start where a restart and an MCU row begin together.
  const uint64_t stepRows = std::lcm(interval, perRow) / perRow;
  const uint64_t cuts = (rows - 1) / stepRows;
  const uint64_t scanBytes = scanEnd - frame.scanStart;
  const uint64_t count = std::min({static_cast<uint64_t>(maxBands), cuts + 1,
                                   minBandBytes == 0 ? cuts + 1 : scanBytes / minBandBytes});
  if (plan->markers.size() != intervals - 1 || count < 2) {
    *plan = JpegBands{};
    return false;
  }
  uint64_t startInterval = 0;
  uint64_t startRow = 0;
  for (uint64_t b = 1; b <= count; ++b) {
    const uint64_t endRow = b == count ? rows : stepRows * (b * (cuts + 1) / count);
    const uint64_t endInterval = b == count ? intervals : endRow * perRow / interval;
    JpegBand band;
    band.firstRow = static_cast<int>(startRow * mcuHeight);
    band.rows =
        static_cast<int>(std::min<uint64_t>(endRow * mcuHeight, frame.height)) - band.firstRow;
    band.begin = startInterval == 0 ? frame.scanStart : plan->markers[startInterval - 1] + 2;
    band.end = endInterval == intervals ? scanEnd : plan->markers[endInterval - 1];
    band.firstMarker = startInterval;
    band.lastMarker = endInterval - 1;
    plan->bands.push_back(band);
    startInterval = endInterval;
    startRow = endRow;
  }
  return true;
}

size_t BandJpegSize(const JpegBands& plan, const JpegBand& band) {
  return plan.head.size() + (band.end - band.begin) + 2;
}

void WriteBandJpeg(const JpegBands& plan, const uint8_t* data, const JpegBand& band, uint8_t* out) {
  std::memcpy(out, plan.head.data(), plan.head.size());
  out[plan.heightAt] = static_cast<uint8_t>(band.rows >> 8);
  out[plan.heightAt + 1] = static_cast<uint8_t>(band.rows);
  uint8_t* scan = out + plan.head.size();
  std::memcpy(scan, data + band.begin, band.end - band.begin);
  for (size_t m = band.firstMarker; m < band.lastMarker; ++m) {
    scan[plan.markers[m] - band.begin + 1] =
        static_cast<uint8_t>(kRst0 + (m - band.firstMarker) % 8);
  }
  scan[band.end - band.begin] = 0xFF;
  scan[band.end - band.begin + 1] = kEoi;
}

bool JoinJpegStrips(const std::vector<std::string>& strips, int stripRows, std::string* out) {
  if (strips.empty()) return false;
  std::vector<JpegBands> parts(strips.size());
  std::vector<Frame> frames(strips.size());
  int height = 0;
  for (size_t i = 0; i < strips.size(); ++i) {
    const auto* data = reinterpret_cast<const uint8_t*>(strips[i].data());
    const size_t size = strips[i].size();
    if (!ReadSegments(data, size, &parts[i], &frames[i]) || frames[i].components == 0 ||
        frames[i].restartInterval != 0 || size < frames[i].scanStart + 2 ||
        data[size - 2] != 0xFF || data[size - 1] != kEoi ||
        (i + 1 < strips.size() && frames[i].height != stripRows)) {
      return false;
    }
    height += frames[i].height;
    // The same tables and frame as the first strip's, but for the height.
    parts[i].head[parts[i].heightAt] = parts[0].head[parts[0].heightAt];
    parts[i].head[parts[i].heightAt + 1] = parts[0].head[parts[0].heightAt + 1];
    if (parts[i].head != parts[0].head) return false;
  }
  const Frame& frame = frames[0];
  const int mcuWidth = frame.components == 1 ? 8 : 8 * frame.hMax;
  const int mcuHeight = frame.components == 1 ? 8 : 8 * frame.vMax;
  const int64_t interval =
      static_cast<int64_t>((frame.width + mcuWidth - 1) / mcuWidth) * (stripRows / mcuHeight);
  if (stripRows % mcuHeight != 0 || interval < 1 || interval > 0xFFFF || height > 0xFFFF) {
    return false;
  }
  std::vector<uint8_t> head = parts[0].head;
  head[parts[0].heightAt] = static_cast<uint8_t>(height >> 8);
  head[parts[0].heightAt + 1] = static_cast<uint8_t>(height);
  const size_t scanHeader = 2 + 6 + 2 * static_cast<size_t>(frame.components);
  const uint8_t restart[] = {
      0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)};
  head.insert(head.end() - static_cast<ptrdiff_t>(scanHeader), std::begin(restart),
              std::end(restart));
  out->assign(head.begin(), head.end());
  for (size_t i = 0; i < strips.size(); ++i) {
    if (i != 0) {
      out->push_back('\xFF');
      out->push_back(static_cast<char>(kRst0 + (i - 1) % 8));
    }
    out->append(strips[i], frames[i].scanStart, strips[i].size() - 2 - frames[i].scanStart);
  }
  out->append("\xFF\xD9");
  return true;
}

}  // namespace viewer
