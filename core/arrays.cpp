/*
 * Turns a caller's array into interleaved 8-bit pixels or 16-bit samples. For images,
 * image_geometry does the checking and reduces the layout to sizes and strides; fill_pixels and
 * view_pixels then trust that Geometry without checking again, so it must come from the same
 * Elements. to_pcm does its own checks before it converts. Refusals come back as an ArgError
 * naming the argument, and no state is kept between calls. Elements are read through their storage
 * type, while the dtype in `kind` and `itemsize` decides whether image values are scaled.
 */
#include "core/arrays.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/wav.h"

namespace plotwick::arrays {

namespace {

// torch's conversion: uint8 as it is; any other dtype as float32 times 255,
// clipped to 0..255 and truncated (NaN gives 0).
template <class T>
uint8_t to_pixel(T v, bool is_u8) {
  if (is_u8) return static_cast<uint8_t>(v);
  float f = static_cast<float>(v) * 255.0f;
  // Written as a negation so that NaN, for which every comparison is false, leaves here together
  // with zero and negative values.
  if (!(f > 0.0f)) return 0;
  // The upper bound is tested before the cast, because converting an out-of-range float to uint8_t
  // is undefined. For example 0.5 becomes 127.5 and then 127, and an int32 2 becomes 510 and then
  // 255.
  return f >= 255.0f ? 255 : static_cast<uint8_t>(f);
}

// The shape's product is `count`, with no negative size and no overflow.
bool shape_matches(const Elements& a) {
  // An empty shape leaves the product at 1, so a zero-dimensional array must hold one element.
  size_t product = 1;
  for (ptrdiff_t d : a.shape) {
    if (d < 0) return false;
    const auto u = static_cast<size_t>(d);
    // Dividing tests for overflow before the multiplication can wrap; a zero size is excluded from
    // the division.
    if (u != 0 && product > SIZE_MAX / u) return false;
    product *= u;
  }
  return product == a.count;
}

}  // namespace

std::string Elements::shape_text() const {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  // One dimension prints as Python writes a one-element tuple: (3,).
  if (shape.size() == 1) s += ",";
  return s + ")";
}

// `i` must be below `count`. 64-bit integers beyond 2^53 may be rounded in the double.
double Elements::at(size_t i) const {
  return visit([i](auto* p) { return static_cast<double>(p[i]); });
}

Result<Geometry, ArgError> image_geometry(const Elements& a, std::string_view given) {
  std::string f(given);
  for (char& c : f) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  // Comparing the sorted letters accepts any order and refuses repeated, missing or foreign ones:
  // "hwc" sorts to "CHW", while "HHW" matches nothing.
  std::string sorted = f;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != "HW" && sorted != "CHW" && sorted != "CHNW") {
    return ArgError{"dataformats", "expected a permutation of HW, CHW or NCHW, got '" + std::string(given) + "'"};
  }
  // The number of dimensions must equal the number of letters before a letter's position is used
  // as an index into the shape.
  if (a.shape.size() != f.size()) {
    return ArgError{"img_tensor", "dataformats '" + std::string(given) + "' needs " + std::to_string(f.size()) +
                                      " dimensions, got shape " + a.shape_text()};
  }
  if (!shape_matches(a)) return ArgError{"img_tensor", "the shape " + a.shape_text() + " does not match the data"};
  Geometry g;
  const size_t nd = f.size();
  std::vector<size_t> stride(nd, 1);
  // The last dimension has stride 1 and each earlier one spans all that follow: CHW of shape (3,
  // 4, 5) gives 20, 5, 1.
  for (size_t d = nd - 1; d > 0; --d) stride[d - 1] = stride[d] * static_cast<size_t>(a.shape[d]);
  // A missing letter gets size 1 and stride 0, so the pixel loops run once over it and add no
  // offset. HW is thus handled as one image with one channel.
  auto dim = [&](char c, size_t* size, size_t* st) {
    size_t pos = f.find(c);
    *size = pos == std::string::npos ? 1 : static_cast<size_t>(a.shape[pos]);
    *st = pos == std::string::npos ? 0 : stride[pos];
  };
  dim('N', &g.n, &g.sn);
  dim('C', &g.c, &g.sc);
  dim('H', &g.h, &g.sh);
  dim('W', &g.w, &g.sw);
  // Past this point no size is zero, which the divisions by cols, rows, out_c and out_h below rely
  // on.
  if (g.n == 0 || g.h == 0 || g.w == 0 || g.c == 0) {
    return ArgError{"img_tensor", "expected no empty dimension, got shape " + a.shape_text()};
  }
  if (nd == 4 ? (g.c != 1 && g.c != 3) : g.c > 4) {
    return ArgError{"img_tensor",
                    std::string(nd == 4 ? "a batch of images needs 1 or 3 channels" : "an image needs 1 to 4 channels") +
                        ", got shape " + a.shape_text() + " with dataformats '" + std::string(given) + "'"};
  }
  g.formats = f;
  // Only a single channel is expanded; 2, 3 or 4 channels keep their number.
  g.out_c = g.c == 1 ? 3 : g.c;
  g.cols = std::min<size_t>(g.n, 8);
  // Rounds up, so a partly filled last row counts: 10 images give 8 columns and 2 rows, 3 images
  // give 3 columns and 1 row.
  const size_t rows = (g.n + g.cols - 1) / g.cols;
  constexpr size_t kMax = 0x7fffffff;
  // The limits are divided rather than the sizes multiplied, so the test itself can't overflow and
  // the products below stay within kMax.
  if (g.h > kMax / rows || g.w > kMax / g.cols) {
    return ArgError{"img_tensor", "the image is larger than PNG allows, shape " + a.shape_text()};
  }
  g.out_h = g.h * rows;
  g.out_w = g.w * g.cols;
  // Ensures that out_bytes() fits in size_t before fill_pixels allocates by it.
  if (g.out_w > SIZE_MAX / g.out_c / g.out_h) {
    return ArgError{"img_tensor", "the image is too large, shape " + a.shape_text()};
  }
  return g;
}

namespace {

// HWC has no N, so there is no tiling, and equal channel counts rule out grey, which would have to
// be expanded to RGB.
bool already_pixels(const Elements& a, const Geometry& g) {
  return a.kind == 'u' && a.itemsize == 1 && g.formats == "HWC" && g.c == g.out_c;
}

}  // namespace

void view_pixels(const Elements& a, const Geometry& g, Pixels* out) {
  if (!already_pixels(a, g)) return fill_pixels(a, g, out);
  out->height = static_cast<uint32_t>(g.out_h);
  out->width = static_cast<uint32_t>(g.out_w);
  out->channels = static_cast<int>(g.out_c);
  // Drops pixels left from an earlier use of `out`, since `bytes` now refers to the input instead.
  out->data.clear();
  out->bytes = static_cast<const uint8_t*>(a.data);
}

void fill_pixels(const Elements& a, const Geometry& g, Pixels* out) {
  out->height = static_cast<uint32_t>(g.out_h);
  out->width = static_cast<uint32_t>(g.out_w);
  out->channels = static_cast<int>(g.out_c);
  const bool is_u8 = a.kind == 'u' && a.itemsize == 1;
  if (already_pixels(a, g)) {
    const auto* p = static_cast<const uint8_t*>(a.data);
    out->data.assign(p, p + a.count);
    out->bytes = out->data.data();
    return;
  }
  // The zero fill matters for batches: grid cells without an image stay black, as do the last 6 of
  // 16 for 10 images.
  out->data.assign(g.out_bytes(), 0);
  // Set after the assign, which may move the buffer. A copied Pixels would still point into the
  // original's `data`.
  out->bytes = out->data.data();
  if (is_u8 && g.c == 1 && g.sw == 1) {
    // One grey channel (always made RGB) whose rows lie contiguous: each
    // byte repeated three times, row by row, in a loop the compiler turns
    // into shuffles.
    const auto* p = static_cast<const uint8_t*>(a.data);
    for (size_t i = 0; i < g.n; ++i) {
      // Top left corner of the image's cell: with 8 columns, image 9 goes to row 1, column 1, so
      // y0 is h and x0 is w.
      const size_t y0 = (i / g.cols) * g.h;
      const size_t x0 = (i % g.cols) * g.w;
      for (size_t y = 0; y < g.h; ++y) {
        const uint8_t* src = p + i * g.sn + y * g.sh;
        uint8_t* dst = out->data.data() + ((y0 + y) * g.out_w + x0) * g.out_c;
        for (size_t x = 0; x < g.w; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
      }
    }
    return;
  }
  a.visit([&](auto* p) {
    for (size_t i = 0; i < g.n; ++i) {
      const size_t y0 = (i / g.cols) * g.h;
      const size_t x0 = (i % g.cols) * g.w;
      for (size_t y = 0; y < g.h; ++y) {
        uint8_t* dst = out->data.data() + ((y0 + y) * g.out_w + x0) * g.out_c;
        const size_t row = i * g.sn + y * g.sh;
        for (size_t x = 0; x < g.w; ++x) {
          const size_t at = row + x * g.sw;
          // Gathers a pixel's channels from wherever the layout puts them: in CHW of shape (3, 4,
          // 5), y = 1 and x = 2 read elements 7, 27 and 47. A grey image reads the same element
          // for all three outputs.
          for (size_t ch = 0; ch < g.out_c; ++ch) *dst++ = to_pixel(p[at + (g.c == 1 ? 0 : ch * g.sc)], is_u8);
        }
      }
    }
  });
}

// `out` and `channels` are written only after every check has passed, so a refusal leaves both
// untouched.
Result<Unit, ArgError> to_pcm(const Elements& a, std::vector<int16_t>* out, uint16_t* channels) {
  if (!shape_matches(a)) return ArgError{"snd_tensor", "the shape " + a.shape_text() + " does not match the data"};
  std::vector<ptrdiff_t> squeezed;
  for (ptrdiff_t d : a.shape) {
    // Dropping sizes of 1 makes (1, L) mono and (2, 1, L) stereo. (2, 1) becomes (2,), two mono
    // samples.
    if (d != 1) squeezed.push_back(d);
  }
  if (a.count == 0) return ArgError{"snd_tensor", "expected at least one sample, got shape " + a.shape_text()};
  // A single sample such as (1, 1) loses all its dimensions above and gets one back to count as
  // mono. A shape without dimensions is still refused.
  if (a.count == 1 && !a.shape.empty()) squeezed.assign(1, 1);
  const bool mono = squeezed.size() == 1;
  const bool stereo = squeezed.size() == 2 && squeezed[0] == 2;
  if (!mono && !stereo) {
    return ArgError{"snd_tensor", "expected samples of shape (L,), (1, L) or (2, L), got shape " + a.shape_text()};
  }
  *channels = stereo ? 2 : 1;
  const size_t frames = a.count / *channels;
  out->resize(a.count);
  // Samples stored as int16 pass unchanged only if the dtype is int16 too; under another dtype
  // they are converted through double.
  const bool pcm = a.kind == 'i' && a.itemsize == 2 && a.storage == Storage::kI16;
  a.visit([&](auto* p) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    for (size_t ch = 0; ch < *channels; ++ch) {
      for (size_t i = 0; i < frames; ++i) {
        // The input holds one channel after the other, the output alternates them: for shape (2,
        // 3), element 3, the first of channel 1, goes to position 1.
        T v = p[ch * frames + i];
        int16_t s;
        // The branch is chosen at compile time for each storage type, so float samples are never
        // widened to double.
        if constexpr (std::is_same_v<T, float>) {
          s = to_i16(v);
        } else if constexpr (std::is_same_v<T, int16_t>) {
          s = pcm ? v : double_to_i16(static_cast<double>(v));
        } else {
          s = double_to_i16(static_cast<double>(v));
        }
        (*out)[i * *channels + ch] = s;
      }
    }
  });
  return Unit{};
}

}  // namespace plotwick::arrays
