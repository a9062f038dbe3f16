// Arrays as the writer receives them (a typed, C-ordered block of elements
// and its shape), and what the writer makes of them before encoding: images
// laid out and tiled as torch lays them out, audio samples as 16-bit PCM.
// Pure functions over memory the caller owns: no allocation is sized by a
// shape before the shape is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace plotwick::arrays {

// How the elements are stored, in C order.
enum class Storage : uint8_t { kBool, kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

// A real-valued array. `kind` and `itemsize` are the dtype as numpy would see
// it ('b' bool, 'i' signed, 'u' unsigned, 'f' float), which decides scaling;
// the storage may be wider (a list of ints is stored as doubles).
struct Elements {
  char kind = 'f';
  int itemsize = 8;
  Storage storage = Storage::kF64;
  std::vector<ptrdiff_t> shape;
  const void* data = nullptr;
  size_t count = 0;  // the product of shape

  std::string shape_text() const;  // "(2, 3)"
  // Element i as a double.
  double at(size_t i) const;
  // Calls f(const T* data) with the storage's element type.
  template <class F>
  decltype(auto) visit(F&& f) const;
};

// A refused argument: which one and why.
struct ArgError {
  const char* name;
  std::string text;
};

// Where each of N, C, H and W lies in the array, and the output's size.
struct Geometry {
  std::string formats;    // upper case
  size_t n, c, h, w;      // sizes (1 for a missing letter)
  size_t sn, sc, sh, sw;  // element strides in C order (0 for a missing letter)
  size_t out_c, cols, out_h, out_w;
  size_t out_bytes() const { return out_h * out_w * out_c; }
};

// The image in `a` laid out by `formats` (a permutation of HW, CHW or NCHW,
// any case): checked before any element is read.
Result<Geometry, ArgError> image_geometry(const Elements& a, std::string_view formats);

// HWC pixels ready for the PNG encoder: `bytes`, which point into `data` or
// (view_pixels) into the input itself.
struct Pixels {
  std::vector<uint8_t> data;
  const uint8_t* bytes = nullptr;
  uint32_t height = 0;
  uint32_t width = 0;
  int channels = 0;
};

// HWC pixels of `g.out_bytes()` bytes: torch's scaling (uint8 as it is, any
// other dtype times 255 in float32, clipped and truncated), one channel
// repeated into RGB, a batch tiled into a grid of at most 8 columns (torch's
// make_grid).
void fill_pixels(const Elements& a, const Geometry& g, Pixels* out);
// The same pixels, without a copy where the input already holds them as
// they are (uint8 HWC): then `bytes` point into the input, which must
// outlive them.
void view_pixels(const Elements& a, const Geometry& g, Pixels* out);

// Samples as 16-bit PCM, channels interleaved: shape (L,) or anything that
// squeezes to it is mono, (2, L) stereo. float32 is scaled in float32, other
// numbers in double, both clipped and truncated; int16 is PCM as it is.
Result<Unit, ArgError> to_pcm(const Elements& a, std::vector<int16_t>* out, uint16_t* channels);

template <class F>
decltype(auto) Elements::visit(F&& f) const {
  switch (storage) {
    case Storage::kBool:
    case Storage::kU8: return f(static_cast<const uint8_t*>(data));
    case Storage::kI8: return f(static_cast<const int8_t*>(data));
    case Storage::kI16: return f(static_cast<const int16_t*>(data));
    case Storage::kI32: return f(static_cast<const int32_t*>(data));
    case Storage::kI64: return f(static_cast<const int64_t*>(data));
    case Storage::kU16: return f(static_cast<const uint16_t*>(data));
    case Storage::kU32: return f(static_cast<const uint32_t*>(data));
    case Storage::kU64: return f(static_cast<const uint64_t*>(data));
    case Storage::kF32: return f(static_cast<const float*>(data));
    case Storage::kF64: break;
  }
  return f(static_cast<const double*>(data));
}

}  // namespace plotwick::arrays
