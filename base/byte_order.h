// Fixed-width integers as the camera, the pipes and the value stream carry
// them: least-significant byte first, no alignment.
//   Encode/Decode work on a buffer the caller has sized (REQUIRES: room for
//   the width at p). Get reads only bytes in [*p, limit) and advances *p; it
//   returns false, reading nothing, when fewer bytes than the width remain.
#ifndef TETHER_KELVOR_BASE_BYTE_ORDER_H_
#define TETHER_KELVOR_BASE_BYTE_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

inline void EncodeFixed16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline void EncodeFixed32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void EncodeFixed64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t DecodeFixed16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t DecodeFixed32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t DecodeFixed64(const uint8_t* p) {
  return static_cast<uint64_t>(DecodeFixed32(p)) | static_cast<uint64_t>(DecodeFixed32(p + 4))
                                                       << 32;
}

// The same on text buffers (the pipes and the value stream use char).
inline void EncodeFixed32(char* p, uint32_t value) {
  EncodeFixed32(reinterpret_cast<uint8_t*>(p), value);
}
inline void EncodeFixed64(char* p, uint64_t value) {
  EncodeFixed64(reinterpret_cast<uint8_t*>(p), value);
}
inline uint32_t DecodeFixed32(const char* p) {
  return DecodeFixed32(reinterpret_cast<const uint8_t*>(p));
}
inline uint64_t DecodeFixed64(const char* p) {
  return DecodeFixed64(reinterpret_cast<const uint8_t*>(p));
}

inline void PutFixed16(std::vector<uint8_t>* out, uint16_t value) {
  uint8_t bytes[2];
  EncodeFixed16(bytes, value);
  out->insert(out->end(), bytes, bytes + 2);
}

inline void PutFixed32(std::vector<uint8_t>* out, uint32_t value) {
  uint8_t bytes[4];
  EncodeFixed32(bytes, value);
  out->insert(out->end(), bytes, bytes + 4);
}

inline void PutFixed64(std::vector<uint8_t>* out, uint64_t value) {
  uint8_t bytes[8];
  EncodeFixed64(bytes, value);
  out->insert(out->end(), bytes, bytes + 8);
}

inline bool GetFixed16(const uint8_t** p, const uint8_t* limit, uint16_t* value) {
  if (limit - *p < 2) return false;
  *value = DecodeFixed16(*p);
  *p += 2;
  return true;
}

inline bool GetFixed32(const uint8_t** p, const uint8_t* limit, uint32_t* value) {
  if (limit - *p < 4) return false;
  *value = DecodeFixed32(*p);
  *p += 4;
  return true;
}

inline bool GetFixed64(const uint8_t** p, const uint8_t* limit, uint64_t* value) {
  if (limit - *p < 8) return false;
  *value = DecodeFixed64(*p);
  *p += 8;
  return true;
}

}  // namespace base

#endif  // TETHER_KELVOR_BASE_BYTE_ORDER_H_
