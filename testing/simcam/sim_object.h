// The bytes of one object the simulated camera holds. They are generated on
// demand from a few kilobytes of state, so a 200 MB object costs no memory
// until it is read, and the same handle always gives the same bytes.
#ifndef TETHER_KELVOR_TESTING_SIMCAM_SIM_OBJECT_H_
#define TETHER_KELVOR_TESTING_SIMCAM_SIM_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simcam {

constexpr uint16_t kFormatJpeg = 0x3801;
constexpr uint16_t kFormatRaw = 0xB101;  // the camera's own raw format code

class SimObject {
 public:
  // A baseline JPEG picture showing shotNumber, of exactly `bytes` bytes
  // (COM segments after the JFIF header fill it up), or of its natural size
  // when even the smallest picture is larger than that.
  static std::shared_ptr<const SimObject> MakeJpeg(uint32_t handle, uint32_t shotNumber,
                                                   uint32_t bytes, std::string fileName);
  // The raw file of a RAW+JPEG shot: a little-endian TIFF header, then
  // sensor-like filler.
  static std::shared_ptr<const SimObject> MakeRaw(uint32_t handle, uint32_t shotNumber,
                                                  uint32_t bytes, std::string fileName);

  uint32_t handle() const { return handle_; }
  uint32_t shotNumber() const { return shotNumber_; }
  uint16_t format() const { return format_; }
  const std::string& fileName() const { return fileName_; }
  uint32_t pixelWidth() const { return width_; }
  uint32_t pixelHeight() const { return height_; }
  uint64_t size() const { return head_.size() + paddingBytes_ + body_.size() + trailerBytes_; }
  // REQUIRES: offset + n <= size().
  void Read(uint64_t offset, uint8_t* dst, size_t n) const;
  std::vector<uint8_t> AllBytes() const;

 private:
  SimObject() = default;
  void ReadPadding(uint64_t q, uint8_t* dst, size_t n) const;
  void FillerFrom(uint64_t q, uint8_t* dst, size_t n) const;

  uint32_t handle_ = 0;
  uint32_t shotNumber_ = 0;
  uint16_t format_ = kFormatJpeg;
  std::string fileName_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint8_t> head_;
  uint64_t paddingBytes_ = 0;
  bool paddingSegmented_ = false;   // JPEG: padding is a run of COM segments
  uint64_t lastSegmentsStart_ = 0;  // where the irregular last one or two segments begin
  uint32_t lastSegmentLengths_[2] = {0, 0};
  std::vector<uint8_t> body_;
  uint64_t trailerBytes_ = 0;
  std::vector<uint8_t> pattern_;
};

}  // namespace simcam

#endif  // TETHER_KELVOR_TESTING_SIMCAM_SIM_OBJECT_H_
