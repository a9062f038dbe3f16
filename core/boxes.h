// Drawing boxes on 8-bit pixels and resizing them, pixel for pixel as torch's
// add_image_with_boxes does with Pillow (ImageDraw.line of width 2, then
// Image.resize with LANCZOS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace plotwick {

// Draws the outline of each box (xmin, ymin, xmax, ymax; four doubles each,
// finite) in red, as Pillow draws the polyline (xmin, ymin), (xmin, ymax),
// (xmax, ymax), (xmax, ymin), (xmin, ymin) of width 2: coordinates
// truncated to integers, each segment a band two pixels wide on one side of
// it, clipped to the image. `channels` is 2 (grey and alpha; Pillow's red is
// grey 76), 3 or 4.
void draw_boxes(uint8_t* pixels, uint32_t height, uint32_t width, int channels, std::span<const double> boxes);

// Pillow's Image.resize((out_width, out_height), LANCZOS) of `height` x
// `width` pixels of `channels` (1 to 4) 8-bit samples: separable Lanczos-3
// coefficients in 22-bit fixed point, horizontal pass first; with alpha
// (2 or 4 channels) premultiplied before and divided out after, as Pillow
// does. Fails with ENOMEM when memory runs out.
Result<std::vector<uint8_t>, Error> resize_lanczos(const uint8_t* pixels, uint32_t height, uint32_t width, int channels,
                                                   uint32_t out_height, uint32_t out_width);

}  // namespace plotwick
