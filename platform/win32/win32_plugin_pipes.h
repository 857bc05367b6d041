// The Windows plug-in pipes with the stall limit given, so that tests can
// shorten it; NewPluginPipes uses kOutputStallSeconds.
#ifndef TETHER_KELVOR_PLATFORM_WIN32_WIN32_PLUGIN_PIPES_H_
#define TETHER_KELVOR_PLATFORM_WIN32_WIN32_PLUGIN_PIPES_H_

#include <cstdint>
#include <memory>

#include "platform/plugin_pipes.h"

namespace platform::win32 {

// A write that the plug-in takes nothing of for outputStallMs fails, and the
// pipes count as broken. Null when the wake-up signal cannot be created.
std::unique_ptr<PluginPipes> NewWin32PluginPipes(uint32_t outputStallMs);

}  // namespace platform::win32

#endif  // TETHER_KELVOR_PLATFORM_WIN32_WIN32_PLUGIN_PIPES_H_
