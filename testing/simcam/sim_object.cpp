/*
 * Keeps an object as a few short buffers and lengths, and computes the bytes of a requested range
 * from them. The two factories fill a fresh object and hand it out as const, so reads change no
 * shared state. Read splits a range over head, padding, body and trailer in that order;
 * ReadPadding lays COM headers over the filler where the padding is segmented, and FillerFrom
 * supplies the repeating text. A byte depends on its offset alone, so reads of different sizes and
 * orders agree.
 */
#include "testing/simcam/sim_object.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "testing/simcam/sim_jpeg.h"

namespace simcam {
namespace {

// A COM segment at its largest: marker, length word, 65533 bytes of text.
constexpr uint64_t kFullSegment = 65537;
// Prime, so that a transfer that skips or repeats a chunk of any power-of-two
// size shows up in a byte-for-byte comparison.
constexpr size_t kPatternPeriod = 4093;

// The text is 49 to 54 characters long, so it fits the buffer and len is never zero in the modulo
// below. It is plain ASCII, so filler holds no 0xFF byte, and the handle in it sets objects apart.
std::vector<uint8_t> MakePattern(uint32_t handle, uint32_t shotNumber) {
  char line[96];
  std::snprintf(line, sizeof line, "KELVOR QX90 simulated shot %05u handle %08X ", shotNumber,
                handle);
  std::vector<uint8_t> pattern(kPatternPeriod);
  size_t len = std::strlen(line);
  for (size_t i = 0; i < kPatternPeriod; ++i) pattern[i] = static_cast<uint8_t>(line[i % len]);
  return pattern;
}

}  // namespace

std::shared_ptr<const SimObject> SimObject::MakeJpeg(uint32_t handle, uint32_t shotNumber,
                                                     uint32_t bytes, std::string fileName) {
  static const int kSizes[][2] = {{640, 480}, {320, 240}, {160, 120}, {64, 48}, {16, 16}, {8, 8}};
  JpegPicture pic;
  std::shared_ptr<SimObject> o(new SimObject());
  // Runs from the largest picture to the smallest and stops at the first that fits. If none fits,
  // the 8x8 picture of the last pass stays, with its width and height.
  for (const auto& s : kSizes) {
    pic = EncodeShotPicture(shotNumber, s[0], s[1]);
    o->width_ = static_cast<uint32_t>(s[0]);
    o->height_ = static_cast<uint32_t>(s[1]);
    if (pic.head.size() + pic.body.size() <= bytes) break;
  }
  o->handle_ = handle;
  o->shotNumber_ = shotNumber;
  o->format_ = kFormatJpeg;
  o->fileName_ = std::move(fileName);
  o->head_ = std::move(pic.head);
  o->body_ = std::move(pic.body);
  o->pattern_ = MakePattern(handle, shotNumber);
  uint64_t natural = o->head_.size() + o->body_.size();
  uint64_t padding = bytes > natural ? bytes - natural : 0;
  if (padding < 4) {
    o->trailerBytes_ = padding;  // too short for a segment: after EOI, where readers ignore it
  } else {
    o->paddingBytes_ = padding;
    o->paddingSegmented_ = true;
    // Rounds up, which leaves rest between 1 and 65537. A padding of 65538 gives two segments and
    // a rest of 1, too short for a header, so the else branch moves 4 bytes over: lengths 65533
    // and 5.
    uint64_t segments = (padding + kFullSegment - 1) / kFullSegment;
    uint64_t rest = padding - (segments - 1) * kFullSegment;
    if (rest >= 4) {
      o->lastSegmentsStart_ = (segments - 1) * kFullSegment;
      o->lastSegmentLengths_[0] = static_cast<uint32_t>(rest);
    } else {
      // A rest below 4 with a padding of at least 4 means two segments or more, so this
      // subtraction cannot wrap.
      o->lastSegmentsStart_ = (segments - 2) * kFullSegment;
      o->lastSegmentLengths_[0] = static_cast<uint32_t>(kFullSegment - 4);
      o->lastSegmentLengths_[1] = static_cast<uint32_t>(rest + 4);
    }
  }
  return o;
}

std::shared_ptr<const SimObject> SimObject::MakeRaw(uint32_t handle, uint32_t shotNumber,
                                                    uint32_t bytes, std::string fileName) {
  std::shared_ptr<SimObject> o(new SimObject());
  o->handle_ = handle;
  o->shotNumber_ = shotNumber;
  o->format_ = kFormatRaw;
  o->fileName_ = std::move(fileName);
  o->head_ = {'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00};
  // Below 8 bytes the header itself is cut, which keeps the subtraction for paddingBytes_ from
  // wrapping.
  o->head_.resize(std::min<size_t>(o->head_.size(), bytes));
  o->pattern_ = MakePattern(handle, shotNumber);
  o->paddingBytes_ = bytes - o->head_.size();
  return o;
}

void SimObject::FillerFrom(uint64_t q, uint8_t* dst, size_t n) const {
  while (n > 0) {
    auto idx = static_cast<size_t>(q % kPatternPeriod);
    size_t chunk = std::min(n, kPatternPeriod - idx);
    std::memcpy(dst, pattern_.data() + idx, chunk);
    dst += chunk;
    n -= chunk;
    q += chunk;
  }
}

void SimObject::ReadPadding(uint64_t q, uint8_t* dst, size_t n) const {
  if (!paddingSegmented_) {
    FillerFrom(q, dst, n);
    return;
  }
  while (n > 0) {
    uint64_t segStart, segLen;
    if (q < lastSegmentsStart_) {
      segStart = q - q % kFullSegment;
      segLen = kFullSegment;
    } else {
      segStart = lastSegmentsStart_;
      segLen = lastSegmentLengths_[0];
      if (q >= segStart + segLen) {
        segStart += segLen;
        segLen = lastSegmentLengths_[1];
      }
    }
    uint64_t off = q - segStart;
    size_t chunk;
    // Header bytes go out one at a time, so a read may start or end inside a header. The length
    // word counts itself but not the marker: a 65537-byte segment stores 65535.
    if (off < 4) {
      const uint8_t header[4] = {0xFF, 0xFE, static_cast<uint8_t>((segLen - 2) >> 8),
                                 static_cast<uint8_t>(segLen - 2)};
      *dst = header[off];
      chunk = 1;
    } else {
      chunk = static_cast<size_t>(std::min<uint64_t>(n, segStart + segLen - q));
      // Filler is indexed by q, not by the offset in the segment, so headers replace text instead
      // of shifting it.
      FillerFrom(q, dst, chunk);
    }
    dst += chunk;
    n -= chunk;
    q += chunk;
  }
}

void SimObject::Read(uint64_t offset, uint8_t* dst, size_t n) const {
  const uint64_t padStart = head_.size();
  const uint64_t bodyStart = padStart + paddingBytes_;
  const uint64_t trailerStart = bodyStart + body_.size();
  while (n > 0) {
    size_t chunk;
    if (offset < padStart) {
      chunk = static_cast<size_t>(std::min<uint64_t>(n, padStart - offset));
      std::memcpy(dst, head_.data() + offset, chunk);
    } else if (offset < bodyStart) {
      chunk = static_cast<size_t>(std::min<uint64_t>(n, bodyStart - offset));
      ReadPadding(offset - padStart, dst, chunk);
    } else if (offset < trailerStart) {
      chunk = static_cast<size_t>(std::min<uint64_t>(n, trailerStart - offset));
      std::memcpy(dst, body_.data() + (offset - bodyStart), chunk);
    } else {
      // Takes all that is left without a bound, relying on the caller's offset + n <= size().
      chunk = n;
      FillerFrom(offset - trailerStart, dst, chunk);
    }
    dst += chunk;
    n -= chunk;
    offset += chunk;
  }
}

std::vector<uint8_t> SimObject::AllBytes() const {
  std::vector<uint8_t> all(static_cast<size_t>(size()));
  Read(0, all.data(), all.size());
  return all;
}

}  // namespace simcam
