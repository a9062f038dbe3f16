/*
 * Answers whether the AVX2 and CRC-32C kernels may run. The first query probes the CPU and caches
 * the result for the life of the process. Each query then combines that cached answer with one
 * atomic switch, so flipping the switch affects later calls without a new probe.
 */
#include "base/cpu.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace plotwick {

namespace {

std::atomic<bool> extensions_allowed{true};

struct Features {
  bool avx2 = false;
  bool crc32c = false;
};

Features detect() {
  Features f;
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.crc32c = (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
  // AVX2 needs the OS to save the YMM registers too: XCR0's SSE and AVX bits.
  const bool os_saves_ymm = [&] {
    // xgetbv faults as an illegal instruction unless OSXSAVE is set, so this test comes first. It
    // reads leaf 1's ecx, which the leaf 7 query below overwrites.
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6) == 0x6;
  }();
  if (os_saves_ymm && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) f.avx2 = (ebx & bit_AVX2) != 0;
#elif defined(__aarch64__) && defined(__linux__) && defined(HWCAP_CRC32)
  f.crc32c = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#endif
  return f;
}

const Features& features() {
  static const Features f = detect();
  return f;
}

}  // namespace

bool have_avx2() { return features().avx2 && extensions_allowed.load(std::memory_order_relaxed); }

bool have_crc32c() { return features().crc32c && extensions_allowed.load(std::memory_order_relaxed); }

void allow_cpu_extensions(bool allowed) { extensions_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace plotwick
