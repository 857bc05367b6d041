// The steps of an exchange with a platform::PortableDevice, one call each,
// for tests that script a device step by step: a Status back, the response
// code and sizes through out-parameters.
#ifndef TETHER_KELVOR_TESTING_DEVICE_STEPS_H_
#define TETHER_KELVOR_TESTING_DEVICE_STEPS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/portable_devices.h"

namespace device_steps {

using Transfer = std::unique_ptr<platform::DataTransfer>;

// An operation without a data phase; *response is set when it answered.
inline platform::Status Command(platform::PortableDevice& device, uint16_t opCode,
                                const uint32_t* params, uint8_t nParams, uint32_t* response) {
  const platform::ExchangeResult result = device.Execute(opCode, params, nParams);
  if (result.ok()) *response = result.responseCode;
  return result.status;
}

// The request of an operation with a data-in phase; *total is the size the
// device announced.
inline platform::Status Begin(platform::PortableDevice& device, uint16_t opCode,
                              const uint32_t* params, uint8_t nParams, Transfer* transfer,
                              uint32_t* total) {
  platform::Status status = device.ExecuteWithDataIn(opCode, params, nParams, transfer);
  if (status.ok()) *total = (*transfer)->TotalSize();
  return status;
}

inline platform::Status End(const Transfer& transfer, uint32_t* response) {
  const platform::ExchangeResult result = transfer->End();
  if (result.ok()) *response = result.responseCode;
  return result.status;
}

// A whole operation with a data-in phase, read in one piece of the
// announced size; *response is set when it ended.
inline platform::Status ReadAll(platform::PortableDevice& device, uint16_t opCode,
                                std::vector<uint32_t> params, std::vector<uint8_t>* data,
                                uint32_t* response) {
  Transfer transfer;
  uint32_t total = 0;
  platform::Status status =
      Begin(device, opCode, params.data(), static_cast<uint8_t>(params.size()), &transfer, &total);
  if (!status.ok()) return status;
  data->assign(total, 0);
  uint32_t have = 0;
  while (have < total) {
    uint32_t got = 0;
    status = transfer->Read(data->data() + have, total - have, &got);
    if (!status.ok()) return status;
    if (got == 0) break;
    have += got;
  }
  data->resize(have);
  return End(transfer, response);
}

}  // namespace device_steps

#endif  // TETHER_KELVOR_TESTING_DEVICE_STEPS_H_
