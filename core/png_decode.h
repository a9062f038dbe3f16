// PNG files decoded to 8-bit pixels: the images readers hand out as arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace plotwick {

struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;             // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  std::vector<uint8_t> pixels;  // height rows of width pixels of `channels` interleaved samples
};

// Decodes a PNG of 8-bit samples without a palette or interlacing (what
// TensorBoard's writers and plotwick's encoder make); IDAT is inflated by
// core/zlib_stream. Every chunk's CRC is checked. Fails with a message naming what
// is wrong; "unsupported PNG" starts the message for a valid form this
// decoder does not take (palette, other bit depths, interlacing). Never
// allocates more than the compressed data can inflate to (deflate expands
// at most 1032 times), whatever the header claims.
Result<DecodedPng, Error> decode_png(const uint8_t* data, size_t size);

}  // namespace plotwick
