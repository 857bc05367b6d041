// Portable devices on Linux: USB devices with a still-image or mass-storage
// interface, opened as PTP over USB through libusb.
#include <map>

#include "base/mutex.h"
#include "platform/portable_devices.h"
#include "platform/posix/libusb_bulk_pipe.h"
#include "platform/ptp/ptp_usb_device.h"

namespace platform {
namespace {

// Connections by device id, so that a new open can drop the earlier one:
// the interface can be claimed by one connection only.
struct OpenConnections {
  base::Mutex g_openLock;  // held for the whole of an open
  std::map<std::wstring, std::weak_ptr<ptp::PtpUsbDevice>> g_open GUARDED_BY(g_openLock);
};

// Never destroyed: a connection may still be opened while the process exits.
OpenConnections& Connections() {
  static OpenConnections* connections = new OpenConnections();
  return *connections;
}

class UsbPortableDeviceManager : public PortableDeviceManager {
 public:
  Status GetDevices(std::vector<std::wstring>* deviceIds) override {
    return posix::ListUsbPortableDevices(deviceIds);
  }

  Status GetDeviceDescription(const std::wstring& deviceId, std::wstring* description) override {
    return posix::GetUsbDeviceDescription(deviceId, description);
  }

  Status OpenDevice(const std::wstring& deviceId, const ClientInformation&,
                    std::shared_ptr<PortableDevice>* device) override {
    OpenConnections& open = Connections();
    base::MutexLock lock(&open.g_openLock);
    auto earlier = open.g_open.find(deviceId);
    if (earlier != open.g_open.end()) {
      if (auto connection = earlier->second.lock()) connection->Disconnect();
      open.g_open.erase(earlier);
    }
    Status hr;
    std::unique_ptr<ptp::BulkPipe> pipe = posix::OpenLibusbBulkPipe(deviceId, &hr);
    if (!pipe) return hr;
    std::shared_ptr<ptp::PtpUsbDevice> connection = ptp::OpenPtpUsbConnection(std::move(pipe), &hr);
    if (!connection) return hr;
    open.g_open[deviceId] = connection;
    *device = std::move(connection);
    return Status::Ok();
  }
};

}  // namespace

std::unique_ptr<PortableDeviceManager> CreatePlatformPortableDeviceManager() {
  if (!posix::UsbContext()) return nullptr;
  return std::make_unique<UsbPortableDeviceManager>();
}

}  // namespace platform
