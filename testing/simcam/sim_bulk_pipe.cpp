/*
 * Carries a host's USB transfers straight to a simulated camera in the same process, with no USB
 * stack between. A pipe remembers the camera's plug generation when it is made, and the transfer
 * and control methods check it before they touch the camera. They map onto SimCamera's bulk,
 * stall, reset and cancel handlers, whose lock guards the shared state; the pipe adds no queue of
 * its own.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "testing/simcam/sim_camera.h"

namespace simcam {

SimBulkPipe::SimBulkPipe(std::shared_ptr<SimCamera> camera)
    : SimBulkPipe(std::move(camera), nullptr) {}

SimBulkPipe::SimBulkPipe(std::shared_ptr<SimCamera> camera,
                         std::shared_ptr<std::atomic<bool>> connected)
    : camera_(std::move(camera)),
      connected_(std::move(connected)),
      generation_(camera_->PlugGeneration()) {}

// A pipe dies for good once its camera is replugged: one made at generation 1 sees 2 afterwards. A
// null connected_ leaves the decision to the camera.
bool SimBulkPipe::Alive() const {
  if (connected_ && !connected_->load()) return false;
  return camera_->Plugged() && camera_->PlugGeneration() == generation_;
}

ptp::TransferStatus SimBulkPipe::BulkOut(const uint8_t* data, size_t n, size_t* sent, int) {
  *sent = 0;
  if (!Alive()) return ptp::TransferStatus::kNoDevice;
  ptp::TransferStatus status = camera_->HandleBulkOut(data, n);
  if (status == ptp::TransferStatus::kOk) *sent = n;
  return status;
}

ptp::TransferStatus SimBulkPipe::BulkIn(uint8_t* data, size_t capacity, size_t* received, int) {
  *received = 0;
  if (!Alive()) return ptp::TransferStatus::kNoDevice;
  // Nothing reaches the IN pipe unless the host sent something, so an empty
  // pipe is a time-out at once rather than after timeoutMs.
  return camera_->HandleBulkIn(data, capacity, received);
}

ptp::TransferStatus SimBulkPipe::InterruptIn(uint8_t*, size_t, size_t* received, int timeoutMs) {
  *received = 0;
  if (!Alive()) return ptp::TransferStatus::kNoDevice;
  // The camera raises no events; waiting a little keeps a polling caller
  // from spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(timeoutMs, 0, 100)));
  return ptp::TransferStatus::kTimeout;
}

ptp::TransferStatus SimBulkPipe::ClearHalt(ptp::Endpoint endpoint) {
  if (!Alive()) return ptp::TransferStatus::kNoDevice;
  // The camera models a stall on bulk IN alone, so clearing another endpoint succeeds without
  // effect.
  if (endpoint == ptp::Endpoint::kBulkIn) camera_->ClearStall();
  return ptp::TransferStatus::kOk;
}

ptp::TransferStatus SimBulkPipe::ResetDevice(bool portReset) {
  if (!Alive()) return ptp::TransferStatus::kNoDevice;
  if (portReset) {
    camera_->ResetTransport();
  } else {
    camera_->DeviceResetRequest();
  }
  return ptp::TransferStatus::kOk;
}

// The tid is not matched: the camera drops whatever it has queued.
ptp::TransferStatus SimBulkPipe::CancelTransaction(uint32_t tid) {
  (void)tid;
  if (!Alive()) return ptp::TransferStatus::kNoDevice;
  camera_->CancelRequest();
  return ptp::TransferStatus::kOk;
}

size_t SimBulkPipe::MaxPacketSize() const { return camera_->config().maxPacketSize; }

}  // namespace simcam
