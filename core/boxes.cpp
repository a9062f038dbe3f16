/*
 * Paints box outlines and resamples images, two jobs that share only the packed row-by-row pixel
 * layout. A box becomes four segments, each painted as a clipped rectangle. A resize works on its
 * own copy of the pixels: weights are computed once per axis, then applied to every line of that
 * axis, and the second axis reads what the first one wrote.
 */
#include "core/boxes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>

namespace plotwick {

namespace {

// Pillow truncates coordinates to C ints; beyond any image both ways, a
// clamp keeps the arithmetic defined without moving a visible line.
int64_t to_int(double v) { return static_cast<int64_t>(std::clamp(v, -1073741824.0, 1073741824.0)); }

// Both ends are inclusive and may come in either order. A rectangle wholly outside the image
// leaves an empty range, so nothing is written.
void fill(uint8_t* pixels, uint32_t height, uint32_t width, int channels, const uint8_t* ink, int64_t x0, int64_t x1,
          int64_t y0, int64_t y1) {
  const int64_t xa = std::max<int64_t>(std::min(x0, x1), 0), xb = std::min<int64_t>(std::max(x0, x1), width - 1);
  const int64_t ya = std::max<int64_t>(std::min(y0, y1), 0), yb = std::min<int64_t>(std::max(y0, y1), height - 1);
  for (int64_t y = ya; y <= yb; ++y) {
    for (int64_t x = xa; x <= xb; ++x) {
      std::copy(ink, ink + channels, pixels + (static_cast<size_t>(y) * width + static_cast<size_t>(x)) * channels);
    }
  }
}

// 255 << 22 is about half the int32 range, which leaves room for sums that overshoot because some
// weights are negative.
constexpr int kPrecisionBits = 32 - 8 - 2;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x = x * M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) { return -3.0 <= x && x < 3.0 ? sinc(x) * sinc(x / 3) : 0.0; }

struct Coeffs {
  int ksize = 0;
  std::vector<int> bounds;  // xmin, count per output
  std::vector<int32_t> k;   // ksize per output
};

// Pillow's precompute_coeffs and normalize_coeffs_8bpc.
Coeffs coefficients(uint32_t in_size, uint32_t out_size) {
  Coeffs c;
  const float in0 = 0.0f, in1 = static_cast<float>(in_size);
  double filterscale = static_cast<double>(in1 - in0) / out_size;
  const double scale = filterscale;
  if (filterscale < 1.0) filterscale = 1.0;
  // Shrinking widens the filter with the ratio: 100 to 50 gives filterscale 2, support 6 and ksize
  // 13. Enlarging keeps support 3 and ksize 7.
  const double support = 3.0 * filterscale;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.bounds.resize(2 * size_t{out_size});
  c.k.assign(size_t{out_size} * c.ksize, 0);
  std::vector<double> w(c.ksize);
  const double inv = 1.0 / filterscale;
  for (uint32_t xx = 0; xx < out_size; ++xx) {
    const double center = in0 + (xx + 0.5) * scale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > static_cast<int>(in_size)) xmax = static_cast<int>(in_size);
    // From here xmax is a count, not an end. For 100 to 50, output 0 has center 1, so xmin is
    // clamped to 0 and the count is 7.
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[x] = lanczos((x + xmin - center + 0.5) * inv);
      ww += w[x];
    }
    // Dividing by the sum makes the weights total 1, so flat areas keep their value even where the
    // image edge cuts the window short.
    for (int x = 0; x < xmax; ++x) {
      double v = ww != 0.0 ? w[x] / ww : w[x];
      // The cast truncates toward zero, so the half takes the sign of v to round to nearest.
      c.k[xx * c.ksize + x] = v < 0 ? static_cast<int32_t>(-0.5 + v * (1 << kPrecisionBits))
                                    : static_cast<int32_t>(0.5 + v * (1 << kPrecisionBits));
    }
    c.bounds[2 * xx] = xmin;
    c.bounds[2 * xx + 1] = xmax;
  }
  return c;
}

inline uint8_t clip8(int32_t v) { return static_cast<uint8_t>(std::clamp(v >> kPrecisionBits, 0, 255)); }

// One pass along rows (`stride` 1: along x) or columns.
void pass(const uint8_t* in, uint8_t* out, uint32_t lines, uint32_t out_len, size_t in_line, size_t in_step,
          size_t out_line, size_t out_step, int channels, const Coeffs& c) {
  for (uint32_t l = 0; l < lines; ++l) {
    for (uint32_t o = 0; o < out_len; ++o) {
      const int xmin = c.bounds[2 * o], n = c.bounds[2 * o + 1];
      const int32_t* k = &c.k[size_t{o} * c.ksize];
      for (int ch = 0; ch < channels; ++ch) {
        // Starting at one half makes the shift in clip8 round to nearest instead of down.
        int32_t ss = 1 << (kPrecisionBits - 1);
        const uint8_t* p = in + l * in_line + size_t(xmin) * in_step + ch;
        for (int x = 0; x < n; ++x) ss += p[x * in_step] * k[x];
        out[l * out_line + o * out_step + ch] = clip8(ss);
      }
    }
  }
}

}  // namespace

void draw_boxes(uint8_t* pixels, uint32_t height, uint32_t width, int channels, std::span<const double> boxes) {
  static const uint8_t kLa[2] = {76, 255};
  static const uint8_t kRgba[4] = {255, 0, 0, 255};
  // The four-byte ink also serves 3 channels, since fill copies only the first `channels` bytes.
  const uint8_t* ink = channels == 2 ? kLa : kRgba;
  for (size_t i = 0; i + 4 <= boxes.size(); i += 4) {
    const int64_t l = to_int(boxes[i]), t = to_int(boxes[i + 1]), r = to_int(boxes[i + 2]), b = to_int(boxes[i + 3]);
    // The direction of travel picks the side of the second pixel. Box (10, 20, 30, 40) covers x
    // 10-11, y 40-41, x 29-30 and y 19-20.
    const int64_t pts[5][2] = {{l, t}, {l, b}, {r, b}, {r, t}, {l, t}};
    for (int s = 0; s < 4; ++s) {
      const int64_t x0 = pts[s][0], y0 = pts[s][1], x1 = pts[s + 1][0], y1 = pts[s + 1][1];
      // A segment without length paints a single pixel.
      if (x0 == x1 && y0 == y1) {
        fill(pixels, height, width, channels, ink, x0, x0, y0, y0);
      } else if (x0 == x1) {
        fill(pixels, height, width, channels, ink, x0, x0 + (y1 > y0 ? 1 : -1), y0, y1);
      } else {
        fill(pixels, height, width, channels, ink, x0, x1, y0, y0 + (x1 > x0 ? 1 : -1));
      }
    }
  }
}

Result<std::vector<uint8_t>, Error> resize_lanczos(const uint8_t* pixels, uint32_t height, uint32_t width, int channels,
                                                   uint32_t out_height, uint32_t out_width) {
  try {
    const size_t ch = static_cast<size_t>(channels);
    std::vector<uint8_t> src(pixels, pixels + size_t{height} * width * ch);
    const bool alpha = channels == 2 || channels == 4;
    if (alpha) {
      for (size_t i = 0; i < src.size(); i += ch) {
        const unsigned a = src[i + ch - 1];
        for (size_t k = 0; k + 1 < ch; ++k) {
          // Rounded division by 255 using shifts: 200 at alpha 128 gives 25728, then 100.
          const unsigned tmp = src[i + k] * a + 128;
          src[i + k] = static_cast<uint8_t>(((tmp >> 8) + tmp) >> 8);
        }
      }
    }
    if (out_width != width) {
      const Coeffs c = coefficients(width, out_width);
      std::vector<uint8_t> tmp(size_t{height} * out_width * ch);
      pass(src.data(), tmp.data(), height, out_width, width * ch, ch, out_width * ch, ch, channels, c);
      src.swap(tmp);
    }
    if (out_height != height) {
      // Rows are already out_width long here, so this pass must follow the horizontal one.
      const Coeffs c = coefficients(height, out_height);
      std::vector<uint8_t> tmp(size_t{out_height} * out_width * ch);
      // Lines are columns: each sample steps a row.
      pass(src.data(), tmp.data(), out_width, out_height, ch, out_width * ch, ch, out_width * ch, channels, c);
      src.swap(tmp);
    }
    if (alpha) {
      for (size_t i = 0; i < src.size(); i += ch) {
        const unsigned a = src[i + ch - 1];
        // Full alpha needs no division, and zero would divide by zero.
        if (a == 255 || a == 0) continue;
        // Resampling can leave a colour above its alpha, hence the cap at 255. The division
        // truncates: 100 at alpha 128 gives 199.
        for (size_t k = 0; k + 1 < ch; ++k) src[i + k] = static_cast<uint8_t>(std::min(255u, 255u * src[i + k] / a));
      }
    }
    return src;
  } catch (const std::bad_alloc&) {
    return Error(IoError::os(ENOMEM));
  }
}

}  // namespace plotwick
