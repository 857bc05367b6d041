// The simulated KELVOR QX90: a PTP responder that speaks USB still-image
// containers. It runs in-process behind the bulk-pipe seam (unit tests) and,
// through the umockdev runner, as a USB device that an unmodified libusb
// program finds.
//
// Thread-safe: the transport side and the control side may be driven from
// different threads.
#ifndef TETHER_KELVOR_TESTING_SIMCAM_SIM_CAMERA_H_
#define TETHER_KELVOR_TESTING_SIMCAM_SIM_CAMERA_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

// Operation and response codes the camera knows.
constexpr uint16_t kOpGetDeviceInfo = 0x1001;
constexpr uint16_t kOpOpenSession = 0x1002;
constexpr uint16_t kOpCloseSession = 0x1003;
constexpr uint16_t kOpGetObjectInfo = 0x1008;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpSetKelvorVendorMode = 0x9001;
constexpr uint16_t kOpReceivedKelvorCreatedObject = 0x9003;
constexpr uint16_t kOpGetAllCondition = 0x900F;
constexpr uint16_t kOpInitiateKelvorCapture = 0x9011;
constexpr uint16_t kOpTerminateKelvorCapture = 0x9012;
constexpr uint16_t kRespOk = 0x2001;
constexpr uint16_t kRespGeneralError = 0x2002;
constexpr uint16_t kRespSessionNotOpen = 0x2003;
constexpr uint16_t kRespOperationNotSupported = 0x2005;
constexpr uint16_t kRespInvalidObjectHandle = 0x2009;
constexpr uint16_t kRespInvalidParameter = 0x201D;
constexpr uint16_t kRespSessionAlreadyOpen = 0x201E;
constexpr uint16_t kRespDeviceBusy = 0x2019;

struct SimCameraConfig {
  std::string product = "KELVOR QX90";  // USB iProduct, the device description
  std::string model = "KELVOR QX90";    // DeviceInfo Model
  std::string firmware = "1.30";        // DeviceInfo DeviceVersion
  uint32_t imageBytes = 256 * 1024;     // size of each JPEG it makes
  int pollsUntilObject = 2;             // GetAllCondition polls before a shot's object shows
  int pollsBetweenContinuousShots = 3;  // while a continuous release runs
  // A camera on the clock instead, when either is >= 0 (the other then
  // counts as 0): a shot's object shows this long after the shot, however
  // often it is polled, and a continuous release shoots once every interval
  // from its start.
  int objectDelayMs = -1;
  int continuousShotIntervalMs = -1;
  uint16_t maxPacketSize = 512;
};

// What the next operation with a given code does instead of answering.
enum class Fault {
  kNone,
  kFail,         // the transfer fails (device error), nothing is answered
  kStall,        // the bulk IN endpoint stalls
  kPtpError,     // answered with response code 0x2002 (GeneralError)
  kSilent,       // never answers (the host's time-out fires)
  kBusy,         // answered with response code 0x2019 (DeviceBusy)
  kShortData,    // the data container announces its length but ends half-way
  kLyingLength,  // the data container's length field says 0xFFFFFFF0
  kEndlessData,  // the data phase goes on for as long as the host reads
  kHang,         // answers nothing at all until a Device Reset or a port reset
  kDeepHang,     // answers nothing at all until a port reset
  kGone,         // answered with response code 0x2009 (InvalidObjectHandle)
  kIgnored,      // answered OK, but the camera does nothing
};

// How ObjectInfo misreports an object's size.
enum class SizeLie {
  kNone,
  kOffset,  // the real size plus a signed offset
  kZero,    // 0
};

struct LoggedOperation {
  uint16_t code;
  std::vector<uint32_t> params;
  uint16_t response;  // 0 when the operation was not answered
};

// One line of text for a logged operation: "op 0x900F params 0,0,0,0,0 -> 0x2001".
std::string FormatLoggedOperation(const LoggedOperation& op);

class SimCameraResponder;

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
  // container on a short or zero-length packet as a device does: a
  // transfer never spans two containers, and a container whose length is a
  // multiple of the packet size is followed by a zero-length packet, which
  // a transfer that was filled exactly at the container's end leaves for
  // the next transfer (it then receives 0 bytes, kOk). A transfer whose
  // capacity is not a packet multiple and is smaller than what remains of
  // the container overflows (kError, the packet is lost), as on real USB.
  ptp::TransferStatus HandleBulkIn(uint8_t* data, size_t capacity, size_t* received);
  // Bytes left to serve in the current IN container (0: nothing pending).
  size_t PendingInBytes() const;
  void ClearStall();
  // Drops any half-received request and pending reply (USB reset, reopen).
  void ResetTransport();
  // The still-image class Device Reset request: as ResetTransport, except
  // that a camera in a deep hang stays hung.
  void DeviceResetRequest();
  // The still-image class Cancel Request: what is queued for the host (the
  // rest of a data phase and its response) is dropped; the session, a hang
  // and everything else stay.
  void CancelRequest();

  // --- Cable ---
  // Unplugged, every transfer fails with kNoDevice; the session closes and
  // the camera leaves vendor mode. A pipe opened before an unplug stays dead
  // after the replug (see PlugGeneration).
  void Unplug();
  void Replug();
  bool Plugged() const;
  uint64_t PlugGeneration() const;
  // Its PTP side restarts, the cable in: the session is closed (every
  // operation but GetDeviceInfo and OpenSession is answered SessionNotOpen)
  // and vendor mode is off, while the shots it holds stay (PowerCycle
  // forgets them too).
  void Restart();

  // --- Control side (tests, the runner's control channel, a person) ---
  // Any 4-byte word at a byte offset below 493. The created-object word and
  // the object handle are the camera's own (rewritten on every poll) until
  // set here; ClearConditionOverride gives them back.
  void SetConditionWord(uint32_t offset, uint32_t value);
  void ClearConditionOverride(uint32_t offset);
  // The word as the last poll showed it.
  uint32_t ConditionWord(uint32_t offset) const;
  // The next object gets exactly these bytes as its file name (hostile ones
  // included). Empty: back to the camera's own DSC0nnnn.JPG names.
  void SetNextFileName(const std::string& name);
  void SetImageBytes(uint32_t bytes);
  // The clock model of SimCameraConfig: negative values go back to counting
  // polls.
  void SetCaptureTiming(int objectDelayMs, int continuousShotIntervalMs);
  void SetFirmware(const std::string& firmware);
  // Makes a shot as if the shutter button on the camera was pressed.
  void PressShutter();
  void FailNext(uint16_t opCode, Fault fault);
  // Every operation with this code on the next object the camera makes gets
  // the fault, for as long as the object lives.
  void FailObject(uint16_t opCode, Fault fault);
  // ObjectInfo gives a wrong size, for every object or for the next
  // ObjectInfo only; the data phase stays whole.
  void SetSizeLie(SizeLie lie, int64_t offset, bool once);
  // Switched off and on again with the cable in: the session and vendor mode
  // end, the shots not yet taken are lost, and handle numbering starts
  // again from the first handle (file numbering goes on).
  void PowerCycle();
  std::vector<LoggedOperation> Log() const;
  void ClearLog();
  // Called (under the camera's lock: do not call back into the camera) for
  // every operation as it is logged.
  void SetLogSink(std::function<void(const LoggedOperation&)> sink);
  bool InVendorMode() const;
  bool SessionOpen() const;
  // Bytes of the object with this handle (for byte-for-byte checks); empty
  // for an unknown handle.
  std::vector<uint8_t> ObjectBytes(uint32_t handle) const;
  std::string ObjectFileName(uint32_t handle) const;
  // Handles of every object made so far, oldest first.
  std::vector<uint32_t> ObjectHandles() const;
  // Shots made and not yet acknowledged (visible or still waiting).
  size_t UnacknowledgedObjects() const;
  // The configuration given at construction (later changes through the
  // control side are not reflected here).
  const SimCameraConfig& config() const { return config_; }

 private:
  friend class SimCameraResponder;
  struct State;
  SimCameraConfig config_;
  std::unique_ptr<State> state_;
};

// A BulkPipe over a SimCamera, for in-process use of the PTP-over-USB layer.
// After Unplug() every transfer fails with kNoDevice.
class SimBulkPipe : public ptp::BulkPipe {
 public:
  explicit SimBulkPipe(std::shared_ptr<SimCamera> camera);
  // With a connection flag: once it is cleared (the device was opened
  // again), every transfer fails with kNoDevice.
  SimBulkPipe(std::shared_ptr<SimCamera> camera, std::shared_ptr<std::atomic<bool>> connected);
  ptp::TransferStatus BulkOut(const uint8_t* data, size_t n, size_t* sent, int timeoutMs) override;
  ptp::TransferStatus BulkIn(uint8_t* data, size_t capacity, size_t* received,
                             int timeoutMs) override;
  ptp::TransferStatus InterruptIn(uint8_t* data, size_t capacity, size_t* received,
                                  int timeoutMs) override;
  ptp::TransferStatus ClearHalt(ptp::Endpoint endpoint) override;
  ptp::TransferStatus ResetDevice(bool portReset) override;
  ptp::TransferStatus CancelTransaction(uint32_t tid) override;
  size_t MaxPacketSize() const override;

 private:
  bool Alive() const;
  std::shared_ptr<SimCamera> camera_;
  std::shared_ptr<std::atomic<bool>> connected_;
  uint64_t generation_;
};

// A set of simulated devices seen through platform::PortableDeviceManager:
// cameras (opened through the real PTP-over-USB container layer over a
// SimBulkPipe), mass-storage devices and unrelated devices, each with a
// description. Factory() makes managers that list this set; the set's
// devices outlive the set while a manager or device of theirs is in use.
class SimDeviceManager;

class SimDeviceSet {
 public:
  SimDeviceSet();
  ~SimDeviceSet();

  // Returns the camera's index in the set.
  size_t AddCamera(std::shared_ptr<SimCamera> camera);
  size_t AddOtherDevice(const std::string& description);  // mass storage or unrelated
  void Unplug(size_t index);
  void Replug(size_t index);
  // Managers of this set, for the camera session in place of the platform's.
  platform::PortableDeviceManagerFactory Factory() const;

 private:
  friend class SimDeviceManager;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace simcam

#endif  // TETHER_KELVOR_TESTING_SIMCAM_SIM_CAMERA_H_
