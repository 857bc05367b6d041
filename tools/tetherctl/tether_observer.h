// What tether mode tells a watcher (the live viewer) as the shoot goes on,
// and the one thing a watcher may ask of it: a release. Tether mode calls
// these on its own thread; each returns at once and never calls back.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_TETHER_OBSERVER_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_TETHER_OBSERVER_H_

#include <cstdint>
#include <string>

namespace tetherctl {

// The exposure as the camera last reported it before the image came.
struct Exposure {
  std::string iso;
  std::string shutter;
  std::string aperture;
  std::string whiteBalance;
};

struct LandedImage {
  uint32_t captureId = 0;
  std::string path;        // the saved file, absolute
  std::string cameraName;  // the camera's own file name
  bool rawPlusJpeg = false;
  double bytes = 0;
  int64_t completedUnixMs = 0;  // when "fileDownloadComplete" came
  Exposure exposure;
};

enum class CameraState { kConnected, kReconnecting, kRemoved };

class TetherObserver {
 public:
  virtual ~TetherObserver() = default;
  virtual void ImageLanded(const LandedImage& image) = 0;
  virtual void CameraStateChanged(CameraState state) = 0;
  // saved so far, of wanted (0: no end); nextReleaseUnixMs 0 when no
  // interval release is coming.
  virtual void FramesChanged(int64_t saved, int64_t wanted, int64_t nextReleaseUnixMs) = 0;
  // Whether a release was asked for since the last TakeReleaseRequest.
  virtual bool ReleaseRequested() = 0;
  // True once per request (several before a look count as one).
  virtual bool TakeReleaseRequest() = 0;
};

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_TETHER_OBSERVER_H_
