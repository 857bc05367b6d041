// What the viewer knows of the shoot: every image landed in this session,
// numbered from 1 in the order they came (the only way a browser names an
// image), the pairs of RAW+JPEG shots, ratings, the camera's state and the
// frame count; and all of it as the JSON the page reads. Not locked: the
// viewer's lock guards it.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_SHOOT_STATE_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_SHOOT_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tetherctl/tether_observer.h"

namespace viewer {

struct ImageRecord {
  uint32_t id = 0;
  tetherctl::LandedImage landed;
  std::string name;  // the saved file's name
  bool jpeg = false;
  uint32_t partner = 0;  // the other file of a RAW+JPEG shot
  int rating = 0;        // 0 to 5, -1 rejected
};

// The file a preview of an image is made from (the JPEG of its pair for a
// RAW), and the id the preview is cached under; id 0 when there is none.
struct PreviewSource {
  uint32_t id = 0;
  std::string path;
};

// The strip shows this many.
constexpr size_t kStripLength = 50;

class ShootState {
 public:
  explicit ShootState(std::string session) : session_(std::move(session)) {}

  // The new image's id.
  uint32_t Add(const tetherctl::LandedImage& image, bool jpeg);
  const ImageRecord* Find(uint32_t id) const;
  PreviewSource SourceOf(uint32_t id) const;
  // Rates the image and its pair; the paths rated, none for an unknown id.
  std::vector<std::string> Rate(uint32_t id, int rating, std::vector<uint32_t>* ids);

  void SetCamera(tetherctl::CameraState state);
  void SetFrames(int64_t saved, int64_t wanted, int64_t nextReleaseUnixMs);

  std::string ImageJson(uint32_t id) const;
  std::string CameraJson() const;
  std::string FramesJson() const;
  // Everything a page starts from: the camera, the frames, the last images.
  std::string StateJson() const;

 private:
  const std::string session_;
  std::vector<ImageRecord> images_;  // images_[id - 1]
  std::string camera_ = "connecting";
  int64_t saved_ = 0;
  int64_t wanted_ = 0;
  int64_t nextRelease_ = 0;
};

// A JSON string; control bytes and bytes above 0x7F as \u00XX.
std::string JsonText(const std::string& text);

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_SHOOT_STATE_H_
