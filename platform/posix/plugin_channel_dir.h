// Where the Linux stand-in of the plug-in pipes lives; shared by the service
// and its clients so that both resolve the same directory.
#ifndef TETHER_KELVOR_PLATFORM_POSIX_PLUGIN_CHANNEL_DIR_H_
#define TETHER_KELVOR_PLATFORM_POSIX_PLUGIN_CHANNEL_DIR_H_

#include <string>

namespace platform::posix {

inline constexpr char kPluginInputSocketName[] = "tether_kelvor-plugin-input";
inline constexpr char kPluginOutputSocketName[] = "tether_kelvor-plugin-output";

// $XDG_RUNTIME_DIR when it names an existing directory owned by the user and
// not open to group or others; otherwise
// /tmp/tether_kelvor-<uid>, created with mode 0700 and refused when it is
// owned by another user, open to group or others, or not a directory.
// On failure *error says why.
bool ResolvePluginChannelDirectory(std::string* dir, std::string* error);

// The same with the environment and the fallback path given, for tests.
bool ResolvePluginChannelDirectory(const char* runtimeDir, const std::string& fallbackDir,
                                   std::string* dir, std::string* error);

}  // namespace platform::posix

#endif  // TETHER_KELVOR_PLATFORM_POSIX_PLUGIN_CHANNEL_DIR_H_
