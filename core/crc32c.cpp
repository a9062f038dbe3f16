#include "core/crc32c.h"

#include <array>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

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
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

bool hardware_available() {
#if defined(__x86_64__)
  // The hardware path uses crc32 (SSE4.2) and carry-less multiply (PCLMUL).
  // Asked of cpuid itself: __builtin_cpu_supports needs the compiler
  // runtime's __cpu_model, which the Zig toolchain of the wheels lacks.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__) && defined(__linux__) && defined(HWCAP_CRC32)
  return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#else
  return false;
#endif
}

uint32_t extend(uint32_t crc, const uint8_t* data, size_t n) {
  static const bool use_hardware = hardware_available();
  return use_hardware ? extend_hardware(crc, data, n) : extend_portable(crc, data, n);
}

}  // namespace plotwick::crc32c
