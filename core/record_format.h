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

#include "base/endian.h"

namespace plotwick {

inline constexpr size_t kLengthSize = 8;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kHeaderSize = kLengthSize + kCrcSize;  // 12
inline constexpr size_t kFooterSize = kCrcSize;                // 4
inline constexpr size_t kRecordOverhead = kHeaderSize + kFooterSize;

}  // namespace plotwick
