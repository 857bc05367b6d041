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

Status DataTransfer::ReadToSink(uint64_t size, uint8_t* work, uint32_t workSize, DataSink* sink,
                                uint64_t* bytesRead) {
  *bytesRead = 0;
  while (*bytesRead < size) {
    const uint64_t rest = size - *bytesRead;
    const uint32_t want = rest < workSize ? static_cast<uint32_t>(rest) : workSize;
    uint32_t got = 0;
    Status status = Read(work, want, &got);
    if (!status.ok()) return status;
    if (got > want) got = want;
    if (got > 0) sink->Take(work, got);
    *bytesRead += got;
    if (got < want) break;
  }
  return Status::Ok();
}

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
