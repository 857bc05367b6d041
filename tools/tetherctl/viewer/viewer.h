// The live viewer of `tetherctl tether --view`: one page, served by
// libmicrohttpd from its own threads (an epoll loop that holds the event
// streams suspended, so they cost no thread), that shows each image as it
// lands. Tether mode drives it through TetherObserver on its own thread;
// those calls only queue events and return. Safe by default: see access.h.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_VIEWER_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_VIEWER_H_

#include <memory>
#include <string>

#include "tools/tetherctl/tether_observer.h"
#include "tools/tetherctl/viewer/access.h"
#include "tools/tetherctl/viewer/timeline.h"

namespace viewer {

// At most this many pages follow the shoot at once.
constexpr size_t kMaxClients = 16;

class Viewer : public tetherctl::TetherObserver {
 public:
  Viewer();
  ~Viewer() override;
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Listens; *url is the page's address with the token. False, with *error,
  // when the address cannot be bound.
  bool Start(const ViewAddress& where, std::string* url, std::string* error);
  // Ends the event streams and the server; Start's destructor calls it.
  void Stop();

  void ImageLanded(const tetherctl::LandedImage& image) override;
  void CameraStateChanged(tetherctl::CameraState state) override;
  void FramesChanged(int64_t saved, int64_t wanted, int64_t nextReleaseUnixMs) override;
  bool ReleaseRequested() override;
  bool TakeReleaseRequest() override;

  // Each image's steps from landing to its view sent, for the benchmark;
  // off until enabled.
  Timeline& DrawTimeline();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_VIEWER_H_
