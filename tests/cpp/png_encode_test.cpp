// The PNG encoder's two ways of filtering (32 bytes at a time with AVX2, 16
// with SSE2) give the same file, and every file decodes to its pixels: tiny,
// small and larger images, smooth and noisy, take each of its coders.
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

// Tiny images, where libdeflate stores the data whole: no larger than
// Pillow's default encoding of the same pixels (its sizes, from Pillow 13
// with zlib 1.2.13), so the literal and run coder or the strongest level won.
TEST(EncodePng, TinyImagesAreNoLargerThanPillows) {
  struct Case {
    uint32_t height, width;
    int channels;
    std::vector<uint8_t> pixels;
    size_t pillow;
  };
  const Case cases[] = {
      {1, 1, 3, {10, 200, 30}, 69},
      {1, 4, 3, {20, 20, 20, 40, 40, 40, 60, 60, 60, 80, 80, 80}, 68},
      {2, 2, 4, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 0}, 81},
      {1, 7, 2, {5, 255, 6, 255, 7, 255, 8, 255, 9, 255, 10, 255, 11, 255}, 71},
      {8, 1, 1, {0, 1, 2, 3, 4, 5, 6, 7}, 71},
  };
  for (const Case& c : cases) {
    std::string png;
    ASSERT_TRUE(encode_png(png, c.pixels.data(), c.width, c.height, c.channels));
    EXPECT_LE(png.size(), c.pillow) << c.height << "x" << c.width << "x" << c.channels;
    auto back = decode_png(reinterpret_cast<const uint8_t*>(png.data()), png.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value().pixels, c.pixels);
  }
}

}  // namespace
}  // namespace plotwick
