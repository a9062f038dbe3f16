// CRC-32C (Castagnoli) and the masked form stored in event-file records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plotwick::crc32c {

// Extends `crc` (a finished CRC-32C value, 0 for none) by `n` bytes of `data`.
// Uses the hardware instructions where have_crc32c() (base/cpu.h) says so.
uint32_t extend(uint32_t crc, const uint8_t* data, size_t n);

// The CRC-32C of `n` bytes.
inline uint32_t value(const uint8_t* data, size_t n) { return extend(0, data, n); }

// Reference implementation: table-driven, one byte per step.
uint32_t extend_portable(uint32_t crc, const uint8_t* data, size_t n);
// Hardware implementation; only valid when the CPU has the instructions
// (have_crc32c() with extensions allowed).
uint32_t extend_hardware(uint32_t crc, const uint8_t* data, size_t n);

// Storing the CRC of data that itself contains CRCs is fragile (the CRC of a
// string with its own CRC appended is a constant), so records store a
// rotated-and-offset form instead.
inline uint32_t mask(uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}

}  // namespace plotwick::crc32c

namespace plotwick {

// masked_crc: the checksum stored in records for the length and the payload.
inline uint32_t masked_crc(const uint8_t* data, size_t n) {
  return crc32c::mask(crc32c::value(data, n));
}

}  // namespace plotwick
