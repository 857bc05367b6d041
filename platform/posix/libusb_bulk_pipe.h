// The libusb side of the PTP-over-USB layer: which USB devices are portable
// devices, their identifiers and descriptions, and the BulkPipe over the
// still-image interface of one of them. One libusb context serves every
// device; it is created on first use and never destroyed.
#ifndef TETHER_KELVOR_PLATFORM_POSIX_LIBUSB_BULK_PIPE_H_
#define TETHER_KELVOR_PLATFORM_POSIX_LIBUSB_BULK_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/portable_devices.h"
#include "platform/ptp/bulk_pipe.h"

struct libusb_context;

namespace platform::posix {

// A data phase streams through this many transfers in flight, each of this
// size (bench/download_bench measures bare readers over a range of both).
// The ring is allocated and touched when the device is opened, once per
// connection.
constexpr size_t kStreamTransfers = 4;
constexpr size_t kStreamTransferBytes = 1u << 20;

// The process's libusb context; null when libusb cannot be initialised.
libusb_context* UsbContext();

// The identifiers ("usb:<bus>-<port path>", e.g. usb:1-2.3) of every USB
// device with a still-image (6/1/1) or mass-storage (8) interface, in
// libusb's order.
Status ListUsbPortableDevices(std::vector<std::wstring>* deviceIds);

// The description of one listed device (iProduct, else "USB device
// VVVV:PPPP"); kGone when it is gone.
Status GetUsbDeviceDescription(const std::wstring& deviceId, std::wstring* description);

// Claims the still-image interface of the device (detaching a kernel driver
// that holds it) and clears its bulk endpoints. Null with *result set when
// the device is gone (kGone), is not a still-image device or cannot be
// opened or claimed (kFailed).
std::unique_ptr<ptp::BulkPipe> OpenLibusbBulkPipe(const std::wstring& deviceId,
                                                  Status* result = nullptr);

}  // namespace platform::posix

#endif  // TETHER_KELVOR_PLATFORM_POSIX_LIBUSB_BULK_PIPE_H_
