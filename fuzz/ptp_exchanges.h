// The exchanges the PTP container fuzz target drives, shared with the seed
// maker so that recorded camera answers fit the transaction ids the target
// will use. A bulk-IN record is one byte of transfer status, a 16-bit
// little-endian length and that many bytes.
#ifndef TETHER_KELVOR_FUZZ_PTP_EXCHANGES_H_
#define TETHER_KELVOR_FUZZ_PTP_EXCHANGES_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "camera/protocol/kelvor_vendor.h"
#include "platform/portable_devices.h"
#include "ptp/codes.h"

namespace fuzz {

inline void Require(bool ok) {
  if (!ok) std::abort();
}

// One operation with a data phase, read in pieces of chunk bytes. The
// layer must never hand over more than asked for, nor more than announced.
inline std::vector<uint8_t> ReadOperation(platform::PortableDevice& device, uint16_t opCode,
                                          uint32_t param, uint32_t chunk) {
  std::vector<uint8_t> data;
  std::unique_ptr<platform::DataTransfer> transfer;
  if (!device.ExecuteWithDataIn(opCode, &param, 1, &transfer).ok()) return data;
  const uint32_t total = transfer->TotalSize();
  std::vector<uint8_t> piece(chunk);
  for (int reads = 0; reads < 4096 && data.size() < total; ++reads) {
    uint32_t got = 0;
    if (!transfer->Read(piece.data(), chunk, &got).ok()) break;
    Require(got <= chunk);
    if (got == 0) break;
    data.insert(data.end(), piece.begin(), piece.begin() + got);
    Require(data.size() <= total);
  }
  transfer->End();
  return data;
}

// The round of a tether session: the model, two polls, the object's
// information and bytes, and its acknowledgment.
inline void RunSessionExchanges(platform::PortableDevice& device) {
  std::wstring model;
  device.GetModel(&model);
  using namespace camera_protocol;
  uint32_t handle = 0;
  for (int poll = 0; poll < 2; ++poll) {
    std::vector<uint8_t> block = ReadOperation(device, GetAllCondition, 0, 4096);
    uint32_t words[kCwWordCount];
    if (ReadConditionWords(block.data(), block.size(), words)) handle = words[kCwObjectHandle];
  }
  ReadOperation(device, ptp::kOpGetObjectInfo, handle, 1024);
  ReadOperation(device, ptp::kOpGetObject, handle, 65536);
  device.Execute(ReceivedKelvorCreatedObject, &handle, 1);
}

inline void AppendRecord(std::string* out, uint8_t status, const uint8_t* bytes, size_t n) {
  char head[3] = {static_cast<char>(status)};
  base::EncodeFixed16(reinterpret_cast<uint8_t*>(head + 1), static_cast<uint16_t>(n));
  out->append(head, sizeof head);
  out->append(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace fuzz

#endif  // TETHER_KELVOR_FUZZ_PTP_EXCHANGES_H_
