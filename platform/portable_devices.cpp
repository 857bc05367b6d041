// The manager factory: the platform's own, or the one a test installed.
#include "platform/portable_devices.h"

#include "base/mutex.h"

namespace platform {

std::unique_ptr<PortableDeviceManager> CreatePlatformPortableDeviceManager();

namespace {

struct FactoryState {
  base::Mutex g_factoryLock;
  PortableDeviceManagerFactory g_factory GUARDED_BY(g_factoryLock);
};

FactoryState& State() {
  static FactoryState* state = new FactoryState();
  return *state;
}

}  // namespace

std::unique_ptr<PortableDeviceManager> CreatePortableDeviceManager() {
  FactoryState& state = State();
  PortableDeviceManagerFactory factory;
  {
    base::MutexLock lock(&state.g_factoryLock);
    factory = state.g_factory;
  }
  return factory ? factory() : CreatePlatformPortableDeviceManager();
}

void SetPortableDeviceManagerFactory(PortableDeviceManagerFactory factory) {
  FactoryState& state = State();
  base::MutexLock lock(&state.g_factoryLock);
  state.g_factory = std::move(factory);
}

}  // namespace platform
