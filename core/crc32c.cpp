/*
 * Computes CRC-32C bytewise from a table built at compile time, or hands over to the hardware
 * routine when the CPU check allows it.
 */
#include "core/crc32c.h"

#include <array>

#include "base/cpu.h"

namespace plotwick::crc32c {

namespace {

constexpr uint32_t kPolyReflected = 0x82F63B78u;

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kPolyReflected : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t extend_portable(uint32_t crc, const uint8_t* data, size_t n) {
  // Undoes the previous call's final inversion, so chained calls match one call over the joined
  // bytes.
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t extend(uint32_t crc, const uint8_t* data, size_t n) {
  return have_crc32c() ? extend_hardware(crc, data, n) : extend_portable(crc, data, n);
}

}  // namespace plotwick::crc32c
