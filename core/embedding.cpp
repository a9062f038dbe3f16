/*
 * Turns numeric arrays into bytes appended to a caller's string, either as tab-separated text or
 * as an RGB picture. Text goes number by number through put_number, which picks the bool, float or
 * integer form, and put_float lays out Python's float text from the digits std::to_chars finds.
 * The picture path checks the dimensions, asks sprite_layout for the grid, fills one canvas and
 * hands it to encode_png. Both builders turn allocation failures into an ENOMEM error.
 */
#include "core/embedding.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/png.h"

namespace plotwick::embedding {

namespace {

// Python's repr() into `buf` (at least 32 bytes); returns the end.
char* put_float(char* buf, double v) {
  if (std::isnan(v)) return std::copy_n("nan", 3, buf);
  if (std::isinf(v)) return v < 0 ? std::copy_n("-inf", 4, buf) : std::copy_n("inf", 3, buf);
  // The shortest round-trip digits, read off the scientific form d.ddde+XX.
  char sci[32];
  // With no precision given, to_chars yields the fewest digits that read back as v. The longest
  // form (sign, 17 digits, point, three-digit exponent) takes 24 characters, so it fits.
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  char* o = buf;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars rejects a leading plus but accepts a minus, so only the plus is skipped.
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  const int decpt = exp + 1;  // the value is 0.DIGITS x 10^decpt
  // For 0.0001 exp is -4 and decpt -3, which gives "0." with three zeros and "1"; 0.00001 has
  // decpt -4 and becomes 1e-05.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      *o++ = '0';
      *o++ = '.';
      o = std::fill_n(o, -decpt, '0');
      o = std::copy_n(digits, n, o);
    } else if (static_cast<size_t>(decpt) >= n) {
      o = std::copy_n(digits, n, o);
      // 1500 has the digits "15" and decpt 4, so two zeros are added before ".0".
      o = std::fill_n(o, static_cast<size_t>(decpt) - n, '0');
      *o++ = '.';
      *o++ = '0';
    } else {
      o = std::copy_n(digits, decpt, o);
      *o++ = '.';
      o = std::copy_n(digits + decpt, n - static_cast<size_t>(decpt), o);
    }
    return o;
  }
  *o++ = digits[0];
  if (n > 1) {
    *o++ = '.';
    o = std::copy_n(digits + 1, n - 1, o);
  }
  *o++ = 'e';
  *o++ = exp < 0 ? '-' : '+';
  const int mag = exp < 0 ? -exp : exp;
  if (mag < 10) *o++ = '0';
  return std::to_chars(o, o + 8, mag).ptr;
}

template <class T>
char* put_number(char* buf, T v, NumberText text) {
  if (text == NumberText::kBool) return v != 0 ? std::copy_n("True", 4, buf) : std::copy_n("False", 5, buf);
  if constexpr (std::is_floating_point_v<T>) {
    if (text == NumberText::kFloat) return put_float(buf, static_cast<double>(v));
    // The cast drops the fraction toward zero, so -2.7 is written as -2.
    return std::to_chars(buf, buf + 32, static_cast<long long>(v)).ptr;
  } else {
    if (text == NumberText::kFloat) return put_float(buf, static_cast<double>(v));
    return std::to_chars(buf, buf + 32, v).ptr;
  }
}

}  // namespace

void append_float(std::string& out, double v) {
  char buf[40];
  out.append(buf, put_float(buf, v));
}

template <class T>
Result<Unit, Error> append_tsv(std::string& out, const T* data, size_t rows, size_t cols, NumberText text) {
  const size_t start = out.size();
  try {
    // Written through a block of its own, appended when nearly full: one
    // bounds check per block, not per number.
    constexpr size_t kBlock = 1 << 16;
    char block[kBlock];
    char* o = block;
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        // 48 bytes exceed the longest number plus its separator, so put_number needs no check of
        // its own.
        if (o > block + kBlock - 48) {
          out.append(block, o);
          o = block;
        }
        o = put_number(o, data[r * cols + c], text);
        *o++ = c + 1 < cols ? '\t' : '\n';
      }
      if (cols == 0) *o++ = '\n';
    }
    out.append(block, o);
  } catch (const std::bad_alloc&) {
    // Blocks already appended are cut off again; shrinking a string allocates nothing.
    out.resize(start);
    return Error(IoError::os(ENOMEM));
  } catch (const std::length_error&) {
    out.resize(start);
    return Error(IoError::os(ENOMEM));
  }
  return Unit{};
}

SpriteLayout sprite_layout(size_t n, size_t h, size_t w) {
  SpriteLayout l;
  // Returning early also avoids dividing by zero columns below.
  if (n == 0) return l;
  // torch's math.ceil(n ** 0.5): exact for squares, as sqrt is correctly rounded.
  l.cols = std::min(n, static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(n)))));
  l.rows = (n + l.cols - 1) / l.cols;
  l.width = l.cols * w;
  // Five 10 x 10 images give 3 columns, 2 rows and a width of 30; the height is max(30, 20) = 30.
  l.height = std::max(l.width, l.rows * h);
  return l;
}

template <class T>
Result<Unit, Error> append_sprite_png(std::string& out, const T* data, size_t n, size_t c, size_t h, size_t w,
                                      bool scale) {
  if (c != 1 && c != 3) return Error::msg("label images need 1 or 3 channels");
  if (n == 0 || h == 0 || w == 0) return Error::msg("label images need no empty dimension");
  constexpr size_t kMax = 0x7fffffff;
  // Since columns and rows never exceed n, this bound keeps the products in sprite_layout from
  // overflowing.
  if (w > kMax / n || h > kMax / n) return Error::msg("the sprite is larger than PNG allows");
  const SpriteLayout l = sprite_layout(n, h, w);
  if (l.width > kMax || l.height > kMax) return Error::msg("the sprite is larger than PNG allows");
  try {
    std::vector<uint8_t> canvas(l.width * l.height * 3, 0);
    const size_t plane = h * w;
    for (size_t i = 0; i < n; ++i) {
      const T* img = data + i * c * plane;
      const size_t y0 = (i / l.cols) * h;
      const size_t x0 = (i % l.cols) * w;
      for (size_t y = 0; y < h; ++y) {
        // Steps to the row's first pixel inside the image's cell; with 3 columns, image 4 lies in
        // row 1, column 1.
        uint8_t* dst = canvas.data() + ((y0 + y) * l.width + x0) * 3;
        for (size_t x = 0; x < w; ++x) {
          for (size_t ch = 0; ch < 3; ++ch) {
            const T v = img[(c == 1 ? 0 : ch) * plane + y * w + x];
            // The fraction is dropped, so a scaled 0.5 becomes 127. Both range tests precede the
            // cast because converting an out-of-range double to uint8_t is undefined.
            const double s = scale ? static_cast<double>(v) * 255.0 : static_cast<double>(v);
            *dst++ = s >= 255.0 ? 255 : s > 0.0 ? static_cast<uint8_t>(s) : 0;  // NaN fails both tests: 0
          }
        }
      }
    }
    return encode_png(out, canvas.data(), static_cast<uint32_t>(l.width), static_cast<uint32_t>(l.height), 3);
  } catch (const std::bad_alloc&) {
    return Error(IoError::os(ENOMEM));
  } catch (const std::length_error&) {
    return Error(IoError::os(ENOMEM));
  }
}

// The template bodies are visible only here, so another source file can link only against the
// element types in this list.
#define PLOTWICK_EMBEDDING_TYPES(X) \
  X(float) X(double) X(int8_t) X(int16_t) X(int32_t) X(int64_t) X(uint8_t) X(uint16_t) X(uint32_t) X(uint64_t)
#define PLOTWICK_INSTANTIATE(T)                                                                \
  template Result<Unit, Error> append_tsv(std::string&, const T*, size_t, size_t, NumberText); \
  template Result<Unit, Error> append_sprite_png(std::string&, const T*, size_t, size_t, size_t, size_t, bool);
PLOTWICK_EMBEDDING_TYPES(PLOTWICK_INSTANTIATE)
#undef PLOTWICK_INSTANTIATE
#undef PLOTWICK_EMBEDDING_TYPES

}  // namespace plotwick::embedding
