// IEEE 754 half precision (binary16), as TensorFlow's DT_HALF and numpy's
// float16 store it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace plotwick {

// The float holding exactly the value of the half-precision bits `h`
// (every half is a float; a NaN stays a NaN, its sign kept).
inline float half_to_float(uint16_t h) {
  const uint32_t exp = (h >> 10) & 0x1f;
  const uint32_t man = h & 0x3ff;
  float f;
  if (exp == 0) {
    f = std::ldexp(static_cast<float>(man), -24);  // zero or subnormal
  } else if (exp == 31) {
    f = man ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    f = std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
  }
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits |= static_cast<uint32_t>(h & 0x8000) << 16;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace plotwick
