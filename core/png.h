// 8-bit pixels to a PNG file in memory: a pure byte builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace plotwick {

// Appends a PNG of `height` rows of `width` pixels, each of `channels`
// interleaved 8-bit samples (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA), rows
// top to bottom without padding. Each row gets its own filter two ways: the
// one whose output deflate should code in the fewest bits (bytes that repeat
// the one a pixel before count as free), and libpng's (the smallest sum of
// magnitudes; Pillow's choice but for Average). The rows filtered the first
// way are compressed by core/zlib_stream (libdeflate's level 6, 12 up to 512
// bytes); smooth data (packed to under a fifth, small data to under a half)
// again, filtered the second way, at level 7; small data (up to 4 KiB) is
// also coded as literals and runs, both ways. The smallest stream is kept. Fails with a message
// for a size PNG cannot hold (zero, or above 2^31-1), with ENOMEM when memory
// runs out; `out` is then as it was.
Result<Unit, Error> encode_png(std::string& out, const uint8_t* pixels, uint32_t width, uint32_t height, int channels);

}  // namespace plotwick
