/*
 * Models a bus of simulated devices behind the portable-device manager interface. One list of
 * entries, guarded by one lock and shared by the set and the managers its factory makes, decides
 * what is listed, described and opened. A device's position in that list is both the index the Add
 * methods return and the number in its id, so an unplugged entry is flagged and not erased. An
 * open looks up the entry, retires its previous connection, then builds the PTP layer over a pipe
 * to the camera.
 */
#include "base/mutex.h"
#include "platform/ptp/ptp_usb_device.h"
#include "testing/simcam/sim_camera.h"

namespace simcam {
namespace {

constexpr wchar_t kIdPrefix[] = L"sim:";

struct Entry {
  std::shared_ptr<SimCamera> camera;  // null for a mass-storage or unrelated device
  std::string description;
  bool plugged = true;
  std::shared_ptr<std::atomic<bool>> connection;  // of the latest open
};

// Maps one byte to one wide character; unsigned char keeps bytes from 0x80 up from becoming
// negative.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

}  // namespace

struct SimDeviceSet::Impl {
  base::Mutex lock;
  std::vector<Entry> entries GUARDED_BY(lock);

  // Index of a plugged device named by id, or -1.
  long Find(const std::wstring& id) EXCLUSIVE_LOCKS_REQUIRED(lock) {
    // The cap of 12 leaves at most 8 digits, so the index stays below 100,000,000 and fits a
    // 32-bit long. For "sim:12" the loop goes 1, then 1 * 10 + 2 = 12.
    if (id.compare(0, 4, kIdPrefix) != 0 || id.size() == 4 || id.size() > 12) return -1;
    size_t index = 0;
    for (size_t i = 4; i < id.size(); ++i) {
      if (id[i] < L'0' || id[i] > L'9') return -1;
      index = index * 10 + static_cast<size_t>(id[i] - L'0');
    }
    if (index >= entries.size() || !entries[index].plugged) return -1;
    return static_cast<long>(index);
  }
};

class SimDeviceManager : public platform::PortableDeviceManager {
 public:
  explicit SimDeviceManager(std::shared_ptr<SimDeviceSet::Impl> impl) : impl_(std::move(impl)) {}

  platform::Status GetDevices(std::vector<std::wstring>* deviceIds) override {
    base::MutexLock lock(&impl_->lock);
    deviceIds->clear();
    for (size_t i = 0; i < impl_->entries.size(); ++i) {
      // Numbers don't shift when a device leaves: with device 0 of two unplugged, the list is just
      // sim:1.
      if (impl_->entries[i].plugged) deviceIds->push_back(kIdPrefix + std::to_wstring(i));
    }
    return platform::Status::Ok();
  }

  platform::Status GetDeviceDescription(const std::wstring& deviceId,
                                        std::wstring* description) override {
    base::MutexLock lock(&impl_->lock);
    long index = impl_->Find(deviceId);
    if (index < 0) return platform::Status::Gone();
    *description = Widen(impl_->entries[static_cast<size_t>(index)].description);
    return platform::Status::Ok();
  }

  platform::Status OpenDevice(const std::wstring& deviceId, const platform::ClientInformation&,
                              std::shared_ptr<platform::PortableDevice>* device) override {
    device->reset();
    std::shared_ptr<SimCamera> camera;
    auto connection = std::make_shared<std::atomic<bool>>(true);
    {
      base::MutexLock lock(&impl_->lock);
      long index = impl_->Find(deviceId);
      if (index < 0) return platform::Status::Gone();
      Entry& e = impl_->entries[static_cast<size_t>(index)];
      if (!e.camera) return platform::Status::Failed();  // no still-image interface to claim
      // Clears the flag the earlier open's pipe was given, so only the latest open stays
      // connected.
      if (e.connection) e.connection->store(false);
      e.connection = connection;
      camera = e.camera;
    }
    // The lock is released by now; the local reference keeps the camera alive.
    camera->ResetTransport();
    platform::Status hr;
    *device = ptp::OpenPtpUsbDevice(std::make_unique<SimBulkPipe>(camera, connection), &hr);
    // A null device without an error becomes Failed, so Ok always comes with a device.
    if (!*device) return hr.ok() ? platform::Status::Failed() : hr;
    return platform::Status::Ok();
  }

 private:
  std::shared_ptr<SimDeviceSet::Impl> impl_;
};

SimDeviceSet::SimDeviceSet() : impl_(std::make_shared<Impl>()) {}

SimDeviceSet::~SimDeviceSet() = default;

size_t SimDeviceSet::AddCamera(std::shared_ptr<SimCamera> camera) {
  base::MutexLock lock(&impl_->lock);
  Entry e;
  // Must come before the move below, which empties camera; camera must not be null.
  e.description = camera->config().product;
  e.camera = std::move(camera);
  impl_->entries.push_back(std::move(e));
  return impl_->entries.size() - 1;
}

size_t SimDeviceSet::AddOtherDevice(const std::string& description) {
  base::MutexLock lock(&impl_->lock);
  Entry e;
  e.description = description;
  impl_->entries.push_back(std::move(e));
  return impl_->entries.size() - 1;
}

void SimDeviceSet::Unplug(size_t index) {
  std::shared_ptr<SimCamera> camera;
  {
    base::MutexLock lock(&impl_->lock);
    if (index >= impl_->entries.size()) return;
    impl_->entries[index].plugged = false;
    camera = impl_->entries[index].camera;
  }
  if (camera) camera->Unplug();
}

void SimDeviceSet::Replug(size_t index) {
  std::shared_ptr<SimCamera> camera;
  {
    base::MutexLock lock(&impl_->lock);
    if (index >= impl_->entries.size()) return;
    impl_->entries[index].plugged = true;
    camera = impl_->entries[index].camera;
  }
  if (camera) camera->Replug();
}

platform::PortableDeviceManagerFactory SimDeviceSet::Factory() const {
  // Captured by value, so the factory and its managers keep the entries alive after the set is
  // gone.
  std::shared_ptr<Impl> impl = impl_;
  return [impl]() -> std::unique_ptr<platform::PortableDeviceManager> {
    return std::make_unique<SimDeviceManager>(impl);
  };
}

}  // namespace simcam
