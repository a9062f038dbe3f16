// Hardware CRC-32C. Compiled with its own instruction-set flags; only called
// after have_crc32c() (base/cpu.h) said yes.
#include "core/crc32c.h"

#include <cstring>

#if defined(__x86_64__) && defined(__SSE4_2__) && defined(__PCLMUL__)
#include <nmmintrin.h>
#include <wmmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#endif

namespace plotwick::crc32c {

#if defined(__x86_64__) && defined(__SSE4_2__) && defined(__PCLMUL__)

namespace {

constexpr uint32_t kPolyReflected = 0x82F63B78u;

// x^k mod P in the reflected representation the crc32 instruction uses
// (bit 31 holds x^0).
constexpr uint32_t x_pow_mod(uint64_t k) {
  uint32_t r = 0x80000000u;
  for (uint64_t i = 0; i < k; ++i) r = (r & 1) ? (r >> 1) ^ kPolyReflected : r >> 1;
  return r;
}

// The multiplier that advances a CRC state over `n` zero bytes: clmul(state, K)
// puts the product one degree up, and crc32 of those 64 bits multiplies by
// x^32 mod P, so K = x^(8n - 33) makes the total x^(8n).
constexpr uint64_t shift_constant(size_t n) { return x_pow_mod(8 * n - 33); }

inline uint32_t shift(uint32_t state, uint64_t k) {
  __m128i p = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(state)),
                                   _mm_cvtsi64_si128(static_cast<long long>(k)), 0);
  return static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(p))));
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // the crc32 instruction reads little-endian, as x86 loads do
  return v;
}

// Runs three independent crc32 chains over three consecutive L-byte stripes
// (the instruction's latency is three times its issue interval), then folds
// the first two into the third by shifting them over the bytes that follow.
template <size_t L>
inline void three_stripes(uint32_t& state, const uint8_t*& p, size_t& n) {
  static_assert(L % 8 == 0);
  constexpr uint64_t k_one = shift_constant(L);
  constexpr uint64_t k_two = shift_constant(2 * L);
  while (n >= 3 * L) {
    uint64_t c0 = state, c1 = 0, c2 = 0;
    for (size_t i = 0; i < L; i += 8) {
      c0 = _mm_crc32_u64(c0, load64(p + i));
      c1 = _mm_crc32_u64(c1, load64(p + L + i));
      c2 = _mm_crc32_u64(c2, load64(p + 2 * L + i));
    }
    state = shift(static_cast<uint32_t>(c0), k_two) ^ shift(static_cast<uint32_t>(c1), k_one) ^
            static_cast<uint32_t>(c2);
    p += 3 * L;
    n -= 3 * L;
  }
}

}  // namespace

uint32_t extend_hardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint32_t state = ~crc;
  if (n >= 3 * 256) {
    // Bring loads to 8-byte alignment so none of them straddles a cache line.
    // Short inputs skip this: a record header is done before it would pay off.
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
      state = _mm_crc32_u8(state, *p++);
      --n;
    }
    three_stripes<4096>(state, p, n);
    three_stripes<256>(state, p, n);
  }
  uint64_t s = state;
  for (const uint8_t* words_end = p + (n & ~size_t{7}); p != words_end; p += 8) s = _mm_crc32_u64(s, load64(p));
  state = static_cast<uint32_t>(s);
  if (n & 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    state = _mm_crc32_u32(state, v);
    p += 4;
  }
  if (n & 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    state = _mm_crc32_u16(state, v);
    p += 2;
  }
  if (n & 1) state = _mm_crc32_u8(state, *p);
  return ~state;
}

#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)

uint32_t extend_hardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint32_t state = ~crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // the CRC instructions read little-endian data
    state = __crc32cd(state, v);
  }
  for (; n > 0; --n) state = __crc32cb(state, *p++);
  return ~state;
}

#else

// No hardware path for this architecture: have_crc32c() is false, and
// the symbol still exists for the dispatcher and the tests.
uint32_t extend_hardware(uint32_t crc, const uint8_t* data, size_t n) { return extend_portable(crc, data, n); }

#endif

}  // namespace plotwick::crc32c
