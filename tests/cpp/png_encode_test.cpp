// The PNG encoder's two ways of filtering (32 bytes at a time with AVX2, 16
// with SSE2) give the same file, and every file decodes to its pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "core/png.h"
#include "core/png_decode.h"

namespace plotwick {
namespace {

// Pixels of one of four kinds: noise, ramps with a little noise, flat
// blocks, and noise whose rows come in pairs.
std::vector<uint8_t> pixels(int kind, uint32_t width, uint32_t height, int channels, uint32_t seed) {
  std::vector<uint8_t> p(size_t{width} * height * static_cast<size_t>(channels));
  uint32_t s = seed;
  auto noise = [&]() {
    s = s * 1664525u + 1013904223u;
    return static_cast<uint8_t>(s >> 24);
  };
  const size_t row = size_t{width} * static_cast<size_t>(channels);
  for (size_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < row; ++i) {
      uint8_t& v = p[y * row + i];
      switch (kind) {
        case 0: v = noise(); break;
        case 1: v = static_cast<uint8_t>(i / static_cast<size_t>(channels) * 3 + y * 2 + noise() % 4); break;
        case 2: v = static_cast<uint8_t>((i / 24 + y / 16) * 40 + i % static_cast<size_t>(channels)); break;
        default: v = y % 2 ? p[(y - 1) * row + i] : noise();
      }
    }
  }
  return p;
}

TEST(EncodePng, BothFilterWidthsGiveTheSameFileAndItDecodes) {
  uint32_t seed = 1;
  for (int kind = 0; kind < 4; ++kind) {
    for (int channels = 1; channels <= 4; ++channels) {
      for (uint32_t width : {1u, 7u, 8u, 11u, 31u, 33u, 100u, 517u}) {
        const uint32_t height = 23;
        const std::vector<uint8_t> p = pixels(kind, width, height, channels, seed++);
        std::string wide, narrow;
        ASSERT_TRUE(encode_png(wide, p.data(), width, height, channels));
        allow_cpu_extensions(false);
        const bool ok = static_cast<bool>(encode_png(narrow, p.data(), width, height, channels));
        allow_cpu_extensions(true);
        ASSERT_TRUE(ok);
        EXPECT_EQ(wide, narrow) << "kind " << kind << " channels " << channels << " width " << width;
        auto back = decode_png(reinterpret_cast<const uint8_t*>(wide.data()), wide.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back.value().pixels, p) << "kind " << kind << " channels " << channels << " width " << width;
      }
    }
  }
}

}  // namespace
}  // namespace plotwick
