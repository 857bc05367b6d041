// Portable devices: the platform service through which the camera is
// reached. It lists devices (identifier and description), opens one, reads
// its model and carries out the four MTP-extension commands. On Windows it
// maps onto Windows Portable Devices; on Linux onto PTP over USB.
//
// Results are HRESULT-style: 0 success, negative failure.
#ifndef TETHER_KELVOR_PLATFORM_PORTABLE_DEVICES_H_
#define TETHER_KELVOR_PLATFORM_PORTABLE_DEVICES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

typedef int32_t HResult;

constexpr HResult kS_OK = 0;
constexpr HResult kE_FAIL = static_cast<HResult>(0x80004005u);
constexpr HResult kE_OUTOFMEMORY = static_cast<HResult>(0x8007000Eu);
constexpr HResult kE_INVALIDARG = static_cast<HResult>(0x80070057u);
constexpr HResult kE_NOTFOUND = static_cast<HResult>(0x80070490u);  // device gone
constexpr HResult kE_TIMEOUT = static_cast<HResult>(0x800705B4u);   // camera silent
constexpr HResult kE_PROTOCOL = static_cast<HResult>(0x8007054Fu);  // malformed reply

// What a failed result means, in words for a diagnostic line.
inline const char* ResultText(HResult hr) {
  switch (hr) {
    case kS_OK:
      return "success";
    case kE_OUTOFMEMORY:
      return "out of memory";
    case kE_INVALIDARG:
      return "an invalid request";
    case kE_NOTFOUND:
      return "the camera is gone";
    case kE_TIMEOUT:
      return "the camera did not answer in time";
    case kE_PROTOCOL:
      return "the camera's reply did not make sense";
    default:
      return "the exchange with the camera failed";
  }
}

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

// An opened device. One exchange at a time: callers serialise.
class PortableDevice {
 public:
  virtual ~PortableDevice() = default;

  // WPD_DEVICE_MODEL of the "DEVICE" object (the DeviceInfo Model string).
  virtual HResult GetModel(std::wstring* model) = 0;

  // EXECUTE_COMMAND_WITHOUT_DATA_PHASE: request and response.
  virtual HResult ExecuteCommandWithoutDataPhase(uint16_t opCode, const uint32_t* params,
                                                 uint8_t nParams, uint32_t* responseCode) = 0;
  // EXECUTE_COMMAND_WITH_DATA_TO_READ: sends the request; *context names the
  // transfer for ReadData and EndDataTransfer, *totalDataSize is the size the
  // device announced for the data phase.
  virtual HResult ExecuteCommandWithDataToRead(uint16_t opCode, const uint32_t* params,
                                               uint8_t nParams, std::wstring* context,
                                               uint32_t* totalDataSize) = 0;
  // READ_DATA: reads up to size bytes of the data phase straight into buffer.
  virtual HResult ReadData(const std::wstring& context, uint8_t* buffer, uint32_t size,
                           uint32_t* bytesRead) = 0;
  // READ_DATA until the data phase ends or `size` bytes came, every piece
  // handed to sink as it arrives; *bytesRead counts them. The default reads
  // pieces of workSize bytes into work, one request at a time, and takes a
  // shorter piece for the end; a device with a faster way overrides it.
  // REQUIRES: work holds workSize > 0 bytes.
  virtual HResult ReadDataToSink(const std::wstring& context, uint64_t size, uint8_t* work,
                                 uint32_t workSize, DataSink* sink, uint64_t* bytesRead);
  // END_DATA_TRANSFER: completes the transfer and reads the response.
  virtual HResult EndDataTransfer(const std::wstring& context, uint32_t* responseCode) = 0;
  // Resets the device at the given level. After any level but kClearHalt
  // the PTP session is closed: GetModel still answers, and the device is
  // opened again for anything else. kE_NOTFOUND when the device is gone.
  virtual HResult ResetDevice(DeviceReset level) {
    (void)level;
    return kE_FAIL;
  }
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
  virtual HResult GetDevices(std::vector<std::wstring>* deviceIds) = 0;
  virtual HResult GetDeviceDescription(const std::wstring& deviceId, std::wstring* description) = 0;
  // Opens the device; a second open of the same device drops the earlier
  // connection.
  virtual HResult OpenDevice(const std::wstring& deviceId, const ClientInformation& client,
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
