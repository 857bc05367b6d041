// Portable devices: the platform service through which the camera is
// reached. It lists devices (identifier and description), opens one, reads
// its model and carries out PTP operations with or without a data-in phase.
// On Windows it maps onto Windows Portable Devices; on Linux onto PTP over
// USB. Every call says how it went with a Status; a step that ends an
// exchange also brings back the device's PTP response code.
#ifndef TETHER_KELVOR_PLATFORM_PORTABLE_DEVICES_H_
#define TETHER_KELVOR_PLATFORM_PORTABLE_DEVICES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/status.h"

namespace platform {

// How an exchange ended: its status and, when the exchange got as far as
// reading one, the PTP response code (0 otherwise).
struct ExchangeResult {
  Status status;
  uint16_t responseCode = 0;

  bool ok() const { return status.ok(); }
};

// Gets back a piece it lent to a sink; called from any thread.
class PieceLender {
 public:
  virtual void Returned(const uint8_t* data) = 0;

 protected:
  ~PieceLender() = default;
};

// Takes the pieces of a data phase in order; a piece given to Take is valid
// only during the call.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual void Take(const uint8_t* data, size_t n) = 0;
  // The piece without a copy: a sink that keeps it returns true and later
  // hands it back with lender->Returned(data), from any thread; the bytes
  // stay valid until then. False: nothing was kept, and the caller gives
  // the piece to Take instead. A lent piece comes after every piece before
  // it, lent or taken.
  virtual bool Lend(const uint8_t* data, size_t n, PieceLender* lender) {
    (void)data;
    (void)n;
    (void)lender;
    return false;
  }
  // True once the sink wants nothing more of the data phase: the reader then
  // cuts the phase short instead of reading it to its end. May turn true
  // from another thread while the phase is read.
  virtual bool Abandoned() const { return false; }
};

// Collects a data phase in a vector that grows only by the bytes that
// arrived.
class VectorSink : public DataSink {
 public:
  explicit VectorSink(std::vector<uint8_t>* out) : out_(out) {}
  void Take(const uint8_t* data, size_t n) override { out_->insert(out_->end(), data, data + n); }

 private:
  std::vector<uint8_t>* out_;
};

// The standard ways to bring back a device that stopped answering, mildest
// first.
enum class DeviceReset {
  kClearHalt,   // clear the halt of the bulk endpoints; the session stays
  kClassReset,  // still-image class Device Reset request; the session is gone
  kPortReset,   // USB port reset (on Windows: close the device); the session is gone
};

// The data-in phase of one operation, from its request to its response.
// REQUIRES: the device that began it outlives it. A transfer destroyed
// without End sends nothing; the device's next exchange abandons it.
class DataTransfer {
 public:
  virtual ~DataTransfer() = default;

  // The size the device announced for the data phase.
  virtual uint32_t TotalSize() const = 0;
  // Reads up to size bytes of the data phase straight into buffer.
  virtual Status Read(uint8_t* buffer, uint32_t size, uint32_t* bytesRead) = 0;
  // Reads until the data phase ends or `size` bytes came, every piece
  // handed to sink as it arrives; *bytesRead counts them. The default reads
  // pieces of workSize bytes into work, one Read at a time, and takes a
  // shorter piece for the end; a device with a faster way overrides it.
  // REQUIRES: work holds workSize > 0 bytes.
  virtual Status ReadToSink(uint64_t size, uint8_t* work, uint32_t workSize, DataSink* sink,
                            uint64_t* bytesRead);
  // Completes the transfer and reads the response.
  virtual ExchangeResult End() = 0;
};

// An opened device. One exchange at a time: whoever carries one out holds
// ExchangeLock() for the whole of it (the MTP transport does).
class PortableDevice {
 public:
  virtual ~PortableDevice() = default;

  // WPD_DEVICE_MODEL of the "DEVICE" object (the DeviceInfo Model string).
  virtual Status GetModel(std::wstring* model) = 0;

  // An operation without a data phase: request and response.
  virtual ExchangeResult Execute(uint16_t opCode, const uint32_t* params, uint8_t nParams) = 0;
  // An operation with a data-in phase: sends the request; *transfer then
  // reads the data phase and ends it.
  virtual Status ExecuteWithDataIn(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                                   std::unique_ptr<DataTransfer>* transfer) = 0;
  // Resets the device at the given level. After any level but kClearHalt
  // the PTP session is closed: GetModel still answers, and the device is
  // opened again for anything else. kGone when the device is gone.
  virtual Status ResetDevice(DeviceReset level) {
    (void)level;
    return Status::Failed("no reset");
  }

  base::Mutex& ExchangeLock() RETURN_CAPABILITY(exchangeLock_) { return exchangeLock_; }

 private:
  base::Mutex exchangeLock_;
};

// The WPD client-information values passed when a device is opened.
struct ClientInformation {
  std::wstring name;
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t revision = 0;
  uint32_t securityQualityOfService = 0;
};

class PortableDeviceManager {
 public:
  virtual ~PortableDeviceManager() = default;

  // Identifiers of every portable device, in the platform's order.
  virtual Status GetDevices(std::vector<std::wstring>* deviceIds) = 0;
  virtual Status GetDeviceDescription(const std::wstring& deviceId, std::wstring* description) = 0;
  // Opens the device; a second open of the same device drops the earlier
  // connection.
  virtual Status OpenDevice(const std::wstring& deviceId, const ClientInformation& client,
                            std::shared_ptr<PortableDevice>* device) = 0;
};

// A new manager instance of the platform's own (each enumeration makes its
// own). Null when the platform service is unavailable.
std::unique_ptr<PortableDeviceManager> CreatePortableDeviceManager();

// What the camera session is handed to make its managers: the platform's
// CreatePortableDeviceManager, or a simulation's.
using PortableDeviceManagerFactory = std::function<std::unique_ptr<PortableDeviceManager>()>;

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_PORTABLE_DEVICES_H_
