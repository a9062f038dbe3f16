// On-disk layout of one record of an event file (the TFRecord framing):
//
//   offset 0      u64 LE   payload length N
//   offset 8      u32 LE   masked_crc of the 8 length bytes
//   offset 12     N bytes  payload: one encoded tensorboard.Event
//   offset 12+N   u32 LE   masked_crc of the payload
//
// Records follow one another with nothing in between; no file header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plotwick {

inline constexpr size_t kLengthSize = 8;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kHeaderSize = kLengthSize + kCrcSize;  // 12
inline constexpr size_t kFooterSize = kCrcSize;                // 4
inline constexpr size_t kRecordOverhead = kHeaderSize + kFooterSize;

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
