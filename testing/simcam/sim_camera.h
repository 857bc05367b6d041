// The simulated KELVOR QX90: a PTP responder that speaks USB still-image
// containers. It runs in-process behind the bulk-pipe seam (unit tests) and,
// through the umockdev runner, as a USB device that an unmodified libusb
// program finds.
//
// Thread-safe: the transport side and the control side may be driven from
// different threads.
#ifndef TETHER_KELVOR_TESTING_SIMCAM_SIM_CAMERA_H_
#define TETHER_KELVOR_TESTING_SIMCAM_SIM_CAMERA_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/portable_devices.h"
#include "platform/ptp/bulk_pipe.h"

namespace simcam {

// Byte offsets of the words of the condition block (496 bytes).
constexpr uint32_t kCondCreatedObject = 32;
constexpr uint32_t kCondObjectHandle = 36;
constexpr uint32_t kCondWhiteBalance = 120;
constexpr uint32_t kCondExposureMode = 184;
constexpr uint32_t kCondReleaseOption = 196;
constexpr uint32_t kCondShutterNumerator = 272;
constexpr uint32_t kCondShutterDenominator = 276;
constexpr uint32_t kCondAperture = 280;
constexpr uint32_t kCondIsoSpeed = 312;
constexpr uint32_t kCondRecordingFormatA = 464;
constexpr uint32_t kCondRecordingFormatB = 468;
constexpr uint32_t kCondDriveMode = 492;
constexpr uint32_t kConditionBlockBytes = 496;

struct SimCameraConfig {
  std::string product = "KELVOR QX90";  // USB iProduct, the device description
  std::string model = "KELVOR QX90";    // DeviceInfo Model
  std::string firmware = "1.30";        // DeviceInfo DeviceVersion
  uint32_t imageBytes = 256 * 1024;     // size of each JPEG it makes
  int pollsUntilObject = 2;             // GetAllCondition polls before a shot's object shows
  uint16_t maxPacketSize = 512;
};

// What the next operation with a given code does instead of answering.
enum class Fault {
  kNone,
  kFail,      // the transfer fails (device error), nothing is answered
  kStall,     // the bulk IN endpoint stalls
  kPtpError,  // answered with response code 0x2002 (GeneralError)
  kSilent,    // never answers (the host's time-out fires)
};

struct LoggedOperation {
  uint16_t code;
  std::vector<uint32_t> params;
  uint16_t response;  // 0 when the operation was not answered
};

class SimCamera {
 public:
  explicit SimCamera(SimCameraConfig config = {});
  ~SimCamera();

  // --- Transport side (the USB pipes) ---
  // Bytes written by the host to bulk OUT (any split; containers are found
  // by their length field).
  ptp::TransferStatus HandleBulkOut(const uint8_t* data, size_t n);
  // Fills one bulk IN transfer of at most capacity bytes from the pending
  // reply stream; *received 0 with kTimeout when nothing is pending. Ends a
  // container on a short or zero-length packet as a device does.
  ptp::TransferStatus HandleBulkIn(uint8_t* data, size_t capacity, size_t* received);
  void ClearStall();
  // Drops any half-received request and pending reply (USB reset, reopen).
  void ResetTransport();

  // --- Control side (tests, the runner's control channel, a person) ---
  void SetConditionWord(uint32_t offset, uint32_t value);
  uint32_t ConditionWord(uint32_t offset) const;
  // The next object gets exactly these bytes as its file name (hostile ones
  // included). Empty: back to the camera's own DSC0nnnn.JPG names.
  void SetNextFileName(const std::string& name);
  void SetImageBytes(uint32_t bytes);
  void SetFirmware(const std::string& firmware);
  // Makes a shot as if the shutter button on the camera was pressed.
  void PressShutter();
  void FailNext(uint16_t opCode, Fault fault);
  std::vector<LoggedOperation> Log() const;
  void ClearLog();
  bool InVendorMode() const;
  // Bytes of the object with this handle (for byte-for-byte checks).
  std::vector<uint8_t> ObjectBytes(uint32_t handle) const;
  const SimCameraConfig& config() const { return config_; }

 private:
  struct State;
  SimCameraConfig config_;
  std::unique_ptr<State> state_;
};

// A BulkPipe over a SimCamera, for in-process use of the PTP-over-USB layer.
// After Unplug() every transfer fails with kNoDevice.
class SimBulkPipe : public ptp::BulkPipe {
 public:
  explicit SimBulkPipe(std::shared_ptr<SimCamera> camera);
  ptp::TransferStatus BulkOut(const uint8_t* data, size_t n, size_t* sent,
                              int timeoutMs) override;
  ptp::TransferStatus BulkIn(uint8_t* data, size_t capacity, size_t* received,
                             int timeoutMs) override;
  ptp::TransferStatus InterruptIn(uint8_t* data, size_t capacity, size_t* received,
                                  int timeoutMs) override;
  ptp::TransferStatus ClearHalt(ptp::Endpoint endpoint) override;
  size_t MaxPacketSize() const override;

 private:
  std::shared_ptr<SimCamera> camera_;
};

// A set of simulated devices seen through platform::PortableDeviceManager:
// cameras (opened through the real PTP-over-USB container layer over a
// SimBulkPipe), mass-storage devices and unrelated devices, each with a
// description. Install() makes every new manager list this set.
class SimDeviceSet {
 public:
  SimDeviceSet();
  ~SimDeviceSet();  // uninstalls

  // Returns the camera's index in the set.
  size_t AddCamera(std::shared_ptr<SimCamera> camera);
  size_t AddOtherDevice(const std::string& description);  // mass storage or unrelated
  void Unplug(size_t index);
  void Replug(size_t index);
  void Install();
  void Uninstall();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace simcam

#endif  // TETHER_KELVOR_TESTING_SIMCAM_SIM_CAMERA_H_
