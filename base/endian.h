// Fixed-width little-endian integers, the byte order of record headers and
// of protobuf's fixed32/fixed64 fields. Shifts, never pointer casts.
#pragma once

#include <cstdint>

namespace plotwick {

inline void encode_fixed32(uint8_t* dst, uint32_t v) {
  dst[0] = static_cast<uint8_t>(v);
  dst[1] = static_cast<uint8_t>(v >> 8);
  dst[2] = static_cast<uint8_t>(v >> 16);
  dst[3] = static_cast<uint8_t>(v >> 24);
}

inline void encode_fixed64(uint8_t* dst, uint64_t v) {
  encode_fixed32(dst, static_cast<uint32_t>(v));
  encode_fixed32(dst + 4, static_cast<uint32_t>(v >> 32));
}

inline uint32_t decode_fixed32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t decode_fixed64(const uint8_t* p) {
  return static_cast<uint64_t>(decode_fixed32(p)) |
         (static_cast<uint64_t>(decode_fixed32(p + 4)) << 32);
}

}  // namespace plotwick
