// The Linux plug-in pipes with their time limits given, so that tests can
// shorten them; NewPluginPipes uses the defaults.
#ifndef TETHER_KELVOR_PLATFORM_POSIX_POSIX_PLUGIN_PIPES_H_
#define TETHER_KELVOR_PLATFORM_POSIX_POSIX_PLUGIN_PIPES_H_

#include <chrono>
#include <memory>

#include "platform/plugin_pipes.h"

namespace platform::posix {

struct PluginPipeLimits {
  // A plug-in that reads nothing this long while output waits is gone.
  std::chrono::milliseconds outputStall{std::chrono::seconds(kOutputStallSeconds)};
  // How long one connection waits for the other half of its pair.
  std::chrono::milliseconds loneHalf{std::chrono::seconds(5)};
};

// Null when the wake-up signal cannot be created.
std::unique_ptr<PluginPipes> NewPosixPluginPipes(const PluginPipeLimits& limits);

}  // namespace platform::posix

#endif  // TETHER_KELVOR_PLATFORM_POSIX_POSIX_PLUGIN_PIPES_H_
