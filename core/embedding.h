// The files of TensorBoard's embedding projector as torch's add_embedding
// writes them: tensors.tsv (each number as Python's str() gives it) and the
// sprite of label images (a square grid, as a PNG). Pure byte builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace plotwick::embedding {

// Appends Python's repr() of `v` (what str(float) gives): the shortest digits
// that read back as `v`, fixed notation for decimal exponents -4 to 15 (with
// ".0" when there is no fraction), otherwise d.ddde+XX; "inf", "-inf", "nan".
void append_float(std::string& out, double v);

// How the numbers of a matrix are written: str() of a Python float, int or bool.
enum class NumberText : uint8_t { kFloat, kInt, kBool };

// Appends `rows` lines of `cols` tab-separated numbers (row-major `data`),
// each line ending in "\n". T is one of the array element types (float,
// double, the fixed-width integers); kBool takes nonzero as "True". Fails
// with ENOMEM (and `out` as it was) when memory runs out.
template <class T>
Result<Unit, Error> append_tsv(std::string& out, const T* data, size_t rows, size_t cols, NumberText text);

// The sprite's layout for n images of h x w pixels: ceil(sqrt(n)) columns
// (at most n), as many rows as needed; the canvas is cols * w wide and at
// least as tall as it is wide (square unless the rows need more height).
struct SpriteLayout {
  size_t cols = 0;
  size_t rows = 0;
  size_t width = 0;
  size_t height = 0;
};
SpriteLayout sprite_layout(size_t n, size_t h, size_t w);

// The sprite of n images (NCHW, C order, c 1 or 3) as an RGB PNG appended to
// `out`: grey images repeated into RGB; each sample x as
// uint8(clip(x * 255.0, 0, 255)) computed in double when `scale` (NaN as 0),
// as uint8(clip(x, 0, 255)) otherwise; the canvas beyond the images black. Fails for c not 1 or 3, an
// empty dimension, a canvas PNG cannot hold, or ENOMEM.
template <class T>
Result<Unit, Error> append_sprite_png(std::string& out, const T* data, size_t n, size_t c, size_t h, size_t w,
                                      bool scale);

}  // namespace plotwick::embedding
