// Fuzzes the PNG decoder: any bytes give pixels of the size the header
// names or an error, and pixels made from the input round-trip through the
// encoder and the decoder unchanged, encoded alike by the SSE2 and the AVX2
// filters.
//
// Input: the bytes to decode. Byte 0 also picks the channels (1 to 4) and
// how the rest becomes pixels (as they are; running sums along each row,
// smooth ramps; running sums down each column; each row twice), byte 1 the
// width (1 to 64) of the image encoded from them: every filter gets chosen
// somewhere.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "core/png.h"
#include "core/png_decode.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "png_fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plotwick;
  auto got = decode_png(data, size);
  if (got) {
    const DecodedPng& png = got.value();
    if (png.channels < 1 || png.channels > 4) fail("channels");
    if (png.pixels.size() != uint64_t{png.width} * png.height * static_cast<uint64_t>(png.channels)) {
      fail("pixels of another size than the header names");
    }
  } else if (got.error().display().empty()) {
    fail("an error without a text");
  }
  if (size < 3) return 0;
  const int channels = 1 + data[0] % 4;
  const uint32_t width = 1 + data[1] % 64;
  const size_t row = size_t{width} * static_cast<size_t>(channels);
  const uint32_t height = static_cast<uint32_t>((size - 2) / row);
  if (height == 0) return 0;
  std::vector<uint8_t> pixels(data + 2, data + 2 + row * height);
  const int shape = data[0] / 4 % 4;
  for (size_t y = 0; y < height; ++y) {
    uint8_t* p = pixels.data() + y * row;
    for (size_t i = 0; i < row; ++i) {
      if (shape == 1 && i >= static_cast<size_t>(channels)) p[i] = static_cast<uint8_t>(p[i] % 8 + p[i - channels]);
      if (shape == 2 && y > 0) p[i] = static_cast<uint8_t>(p[i] % 8 + (p - row)[i]);
      if (shape == 3 && y % 2 == 1) p[i] = (p - row)[i];
    }
  }
  std::string encoded;
  if (!encode_png(encoded, pixels.data(), width, height, channels)) fail("encoding failed");
  auto back = decode_png(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  if (!back) fail("our own PNG does not decode");
  const DecodedPng& png = back.value();
  if (png.width != width || png.height != height || png.channels != channels) fail("size changed");
  if (png.pixels != pixels) fail("pixels changed");
  // The 16-byte filters give the same PNG as the 32-byte ones.
  std::string narrow;
  allow_cpu_extensions(false);
  const bool encoded_narrow = static_cast<bool>(encode_png(narrow, pixels.data(), width, height, channels));
  allow_cpu_extensions(true);
  if (!encoded_narrow || narrow != encoded) fail("the SSE2 and AVX2 filters differ");
  return 0;
}
