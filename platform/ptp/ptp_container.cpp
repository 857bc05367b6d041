/*
 * Converts between the fixed header of a PTP USB container and its bytes, and appends the
 * parameters when building one.
 */
#include "platform/ptp/ptp_container.h"

#include "base/byte_order.h"
#include "ptp/fields.h"

namespace ptp {

bool ParseContainerHeader(const uint8_t* data, size_t size, ContainerHeader* header) {
  FieldReader reader(data, size);
  ContainerHeader h;
  h.length = reader.U32();
  h.type = reader.U16();
  h.code = reader.U16();
  h.transactionId = reader.U32();
  // One check covers all four reads, and a short buffer leaves *header untouched.
  if (!reader.ok()) return false;
  *header = h;
  return true;
}

std::vector<uint8_t> BuildParameterContainer(uint16_t type, uint16_t code, uint32_t transactionId,
                                             const uint32_t* params, size_t nParams) {
  std::vector<uint8_t> out;
  out.reserve(kContainerHeaderSize + 4 * nParams);
  // The length includes the header itself: two parameters give 12 + 8 = 20.
  base::PutFixed32(&out, static_cast<uint32_t>(kContainerHeaderSize + 4 * nParams));
  base::PutFixed16(&out, type);
  base::PutFixed16(&out, code);
  base::PutFixed32(&out, transactionId);
  for (size_t i = 0; i < nParams; ++i) base::PutFixed32(&out, params[i]);
  return out;
}

}  // namespace ptp
