// Frames of 8-bit pixels to an animated GIF in memory: a pure byte builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace plotwick {

// Appends a GIF89a of `frames` frames, each `height` rows of `width` pixels
// of `channels` interleaved 8-bit samples (1 grey, 3 RGB, 4 RGBA with alpha
// ignored), frames back to back, rows top to bottom. It loops forever and
// shows frame i until 100 * (i + 1) / fps centiseconds, rounded, so that the
// clip lasts frames / fps seconds.
//
// Each frame after the first is cut to the rectangle of pixels that changed
// (disposal "do not dispose") and gets its own palette, made from that
// rectangle: its colours themselves when there are at most 256, else median
// cut over a histogram of 5-bit-per-channel cells, refined by two rounds of
// k-means, each cell mapped to its nearest colour. No dithering: dither
// noise crawls from frame to frame, compresses badly and moves every pixel
// away from its colour.
// Fails with a message for an empty clip, a size GIF cannot hold (above
// 65535) or an fps that is not positive and finite, with ENOMEM when memory
// runs out; `out` is then as it was.
Result<Unit, Error> encode_gif(std::string& out, const uint8_t* pixels, uint32_t frames, uint32_t height,
                               uint32_t width, int channels, double fps);

}  // namespace plotwick
