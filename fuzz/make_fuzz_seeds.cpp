// Writes the seed corpora of the fuzz targets from what the simulated camera
// really sends: the bulk-IN transfers of a tether session's exchanges (as
// ptp_container_fuzz replays them), its DeviceInfo, ObjectInfo and
// condition block datasets, and file names.
//   make_fuzz_seeds <corpus folder>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "fuzz/ptp_exchanges.h"
#include "platform/ptp/ptp_usb_device.h"
#include "ptp/codes.h"
#include "testing/simcam/sim_camera.h"

namespace {

// Passes every transfer through and records the bulk-IN ones.
class RecordingPipe final : public ptp::BulkPipe {
 public:
  RecordingPipe(std::unique_ptr<ptp::BulkPipe> inner, std::string* records)
      : inner_(std::move(inner)), records_(records) {}
  ptp::TransferStatus BulkOut(const uint8_t* data, size_t n, size_t* sent, int ms) override {
    return inner_->BulkOut(data, n, sent, ms);
  }
  ptp::TransferStatus BulkIn(uint8_t* data, size_t capacity, size_t* received, int ms) override {
    ptp::TransferStatus status = inner_->BulkIn(data, capacity, received, ms);
    // A transfer that did not end in kOk is kept as its status with length 0, whatever received
    // holds. RecordPipe in the container target reads status 1 to 4 back as time-out, stall, no
    // device and error, so renumbering TransferStatus changes what a seed replays. A good transfer
    // of 12 bytes adds 3 + 12 = 15 bytes.
    fuzz::AppendRecord(records_, static_cast<uint8_t>(status), data,
                       status == ptp::TransferStatus::kOk ? *received : 0);
    return status;
  }
  ptp::TransferStatus InterruptIn(uint8_t* data, size_t capacity, size_t* received,
                                  int ms) override {
    // Not recorded: RecordPipe answers interrupt reads with a time-out and takes nothing from its
    // input for them.
    return inner_->InterruptIn(data, capacity, received, ms);
  }
  ptp::TransferStatus ClearHalt(ptp::Endpoint endpoint) override {
    return inner_->ClearHalt(endpoint);
  }
  size_t MaxPacketSize() const override { return inner_->MaxPacketSize(); }

 private:
  std::unique_ptr<ptp::BulkPipe> inner_;
  std::string* records_;
};

bool Write(const std::string& dir, const std::string& corpus, const std::string& name,
           const std::string& bytes) {
  const std::string folder = dir + "/" + corpus;
  // The result is not looked at because several seeds share a corpus folder, which then exists
  // already. Only this last level is made: if dir itself does not exist, the stream fails to open
  // and Write returns false.
  mkdir(folder.c_str(), 0755);
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string Bytes(const std::vector<uint8_t>& data) {
  return std::string(data.begin(), data.end());
}

std::shared_ptr<simcam::SimCamera> CameraWithAShot(const std::string& fileName) {
  simcam::SimCameraConfig config;
  config.imageBytes = 1500;  // keeps the seeds small
  // RunSessionExchanges polls twice and then asks for the object by the handle it saw, so the shot
  // must show up within those polls.
  config.pollsUntilObject = 1;
  auto camera = std::make_shared<simcam::SimCamera>(config);
  if (!fileName.empty()) camera->SetNextFileName(fileName);
  camera->PressShutter();
  return camera;
}

// The transfers of one session round, with fault armed for its operation.
std::string SessionRecords(uint16_t faultOp, simcam::Fault fault) {
  auto camera = CameraWithAShot("");
  if (fault != simcam::Fault::kNone) camera->FailNext(faultOp, fault);
  // Declared before device, so that it outlives the pipe, which appends to it through a bare
  // pointer.
  std::string records;
  platform::Status result;
  // The recorder is in place before the connection opens because the container target also opens
  // its device from the input: the opening answers must come first in the seed.
  auto device = ptp::OpenPtpUsbConnection(
      std::make_unique<RecordingPipe>(std::make_unique<simcam::SimBulkPipe>(camera), &records),
      &result);
  if (device == nullptr) return records;
  fuzz::RunSessionExchanges(*device);
  return records;
}

std::string NameSeed(uint16_t format, uint32_t handle, uint8_t room, const std::string& name) {
  // The layout image_file_name_fuzz takes apart: 2 bytes of format, 4 of handle, 1 of room, then
  // the name without a terminator. Room 0 is read there as 256.
  std::vector<uint8_t> seed;
  base::PutFixed16(&seed, format);
  base::PutFixed32(&seed, handle);
  seed.push_back(room);
  return std::string(seed.begin(), seed.end()) + name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = Write(dir, "ptp_container", "session", SessionRecords(0, simcam::Fault::kNone)) &&
            Write(dir, "ptp_container", "object_error",
                  SessionRecords(simcam::kOpGetObject, simcam::Fault::kPtpError)) &&
            Write(dir, "ptp_container", "object_info_stall",
                  SessionRecords(simcam::kOpGetObjectInfo, simcam::Fault::kStall));

  auto camera = CameraWithAShot("../../etc/CON.JPG ");
  platform::Status result;
  auto device = ptp::OpenPtpUsbConnection(std::make_unique<simcam::SimBulkPipe>(camera), &result);
  if (device == nullptr) return 1;
  // The same request twice, and the order counts: the first answer becomes the idle seed, the
  // second the one for a created object.
  std::vector<uint8_t> idle =
      fuzz::ReadOperation(*device, camera_protocol::GetAllCondition, 0, 4096);
  std::vector<uint8_t> created =
      fuzz::ReadOperation(*device, camera_protocol::GetAllCondition, 0, 4096);
  const uint32_t handle = camera->ObjectHandles().empty() ? 0 : camera->ObjectHandles().front();
  ok = ok && Write(dir, "camera_status", "idle", Bytes(idle)) &&
       Write(dir, "camera_status", "object_created", Bytes(created)) &&
       Write(dir, "ptp_dataset", "device_info",
             Bytes(fuzz::ReadOperation(*device, ptp::kOpGetDeviceInfo, 0, 4096))) &&
       Write(dir, "ptp_dataset", "object_info_hostile_name",
             Bytes(fuzz::ReadOperation(*device, ptp::kOpGetObjectInfo, handle, 4096)));

  auto plain = CameraWithAShot("");
  auto plainDevice =
      ptp::OpenPtpUsbConnection(std::make_unique<simcam::SimBulkPipe>(plain), &result);
  if (plainDevice == nullptr) return 1;
  // Only the polling matters here, so both answers are dropped: the handle is asked for after as
  // many polls as on the first camera.
  fuzz::ReadOperation(*plainDevice, camera_protocol::GetAllCondition, 0, 4096);
  fuzz::ReadOperation(*plainDevice, camera_protocol::GetAllCondition, 0, 4096);
  const uint32_t plainHandle = plain->ObjectHandles().empty() ? 0 : plain->ObjectHandles().front();
  ok = ok &&
       Write(dir, "ptp_dataset", "object_info",
             Bytes(fuzz::ReadOperation(*plainDevice, ptp::kOpGetObjectInfo, plainHandle, 4096)));

  // In "con .jpg" the part before the dot is "con ", which the target's IsDeviceName turns into
  // CON by raising the case and dropping the blank. The Windows path has 13 characters, so with
  // its terminator it fits the room of 20.
  ok = ok &&
       Write(dir, "image_file_name", "camera_name",
             NameSeed(ptp::kFormatExifJpeg, plainHandle, 0, plain->ObjectFileName(plainHandle))) &&
       Write(dir, "image_file_name", "climbs_out",
             NameSeed(ptp::kFormatExifJpeg, 7, 0, "../../etc/passwd")) &&
       Write(dir, "image_file_name", "device_name",
             NameSeed(ptp::kFormatExifJpeg, 8, 0, "con .jpg")) &&
       Write(dir, "image_file_name", "windows_path",
             NameSeed(ptp::kFormatTiff, 9, 20, "C:\\a\\b.tif. ."));
  return ok ? 0 : 1;
}
