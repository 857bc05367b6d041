// The USB transport's containers (ISO 15740's USB still-image class): a
// 12-byte header (length of the whole container, type, code, transaction
// id), then the parameters or the data. Codes and types: ptp/codes.h.
#ifndef TETHER_KELVOR_PLATFORM_PTP_PTP_CONTAINER_H_
#define TETHER_KELVOR_PLATFORM_PTP_PTP_CONTAINER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ptp/codes.h"

namespace ptp {

struct ContainerHeader {
  uint32_t length = 0;
  uint16_t type = 0;
  uint16_t code = 0;
  uint32_t transactionId = 0;
};
// Reads only [data, data + size); false when fewer than the header's 12
// bytes are given.
bool ParseContainerHeader(const uint8_t* data, size_t size, ContainerHeader* header);

// A command (or any parameter-only) container: header, then the parameters.
std::vector<uint8_t> BuildParameterContainer(uint16_t type, uint16_t code, uint32_t transactionId,
                                             const uint32_t* params, size_t nParams);

}  // namespace ptp

#endif  // TETHER_KELVOR_PLATFORM_PTP_PTP_CONTAINER_H_
