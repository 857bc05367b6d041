// The manager factory: the platform's own, or the one a test installed.
#include "platform/portable_devices.h"

#include <mutex>

namespace platform {

std::unique_ptr<PortableDeviceManager> CreatePlatformPortableDeviceManager();

namespace {
std::mutex g_factoryLock;  // guards g_factory
PortableDeviceManagerFactory g_factory;
}  // namespace

std::unique_ptr<PortableDeviceManager> CreatePortableDeviceManager() {
  PortableDeviceManagerFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    factory = g_factory;
  }
  return factory ? factory() : CreatePlatformPortableDeviceManager();
}

void SetPortableDeviceManagerFactory(PortableDeviceManagerFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryLock);
  g_factory = std::move(factory);
}

}  // namespace platform
