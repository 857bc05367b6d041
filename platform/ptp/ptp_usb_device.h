// PTP over USB (the still-image class container protocol) as a
// platform::PortableDevice: an operation becomes command, data and response
// containers over a BulkPipe. It owns the PTP session and the transaction
// ids.
#ifndef TETHER_KELVOR_PLATFORM_PTP_PTP_USB_DEVICE_H_
#define TETHER_KELVOR_PLATFORM_PTP_PTP_USB_DEVICE_H_

#include <memory>

#include "platform/portable_devices.h"
#include "platform/ptp/bulk_pipe.h"
#include "ptp/codes.h"

namespace ptp {

// Time-out of every USB transfer.
constexpr int kTransferTimeoutMs = 5000;
// After a failed exchange, stale IN data is drained until the device stays
// silent this long, so that the next exchange starts on a clean pipe.
constexpr int kDrainQuietMs = 100;

// Failures of this layer: kGone once the device went away or the connection
// was dropped, kTimedOut when a transfer timed out, kProtocol for a reply of
// the wrong length, type or transaction id, kFailed for a stall or another
// transfer error, kInvalidArgument for a transfer that is not the current
// one.
class PtpUsbDevice : public platform::PortableDevice {
 public:
  // Ends the connection (closes the pipe) after any exchange in progress;
  // every later call fails with kGone. Thread-safe.
  virtual void Disconnect() = 0;
};

// Opens PTP session 1 over pipe (SessionAlreadyOpen counts as open).
// Returns null with *result set when the camera does not answer.
std::shared_ptr<PtpUsbDevice> OpenPtpUsbConnection(std::unique_ptr<BulkPipe> pipe,
                                                   platform::Status* result);
std::shared_ptr<platform::PortableDevice> OpenPtpUsbDevice(std::unique_ptr<BulkPipe> pipe,
                                                           platform::Status* result);

}  // namespace ptp

#endif  // TETHER_KELVOR_PLATFORM_PTP_PTP_USB_DEVICE_H_
