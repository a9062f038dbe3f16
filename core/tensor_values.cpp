/*
 * Brings the two ways a TensorProto stores its numbers, packed tensor_content or a typed *_val
 * list, to one little-endian byte layout, which element() then decodes to doubles. The count from
 * element_count is what numeric_bytes expects as `n`, and item_size gives the stride between
 * elements of the resulting view. item_size also decides what counts as numeric: a dtype with size
 * 0 is refused by both numeric_bytes and is_real. Nothing is kept between calls, and a view points
 * into the tensor or the caller's scratch, so it lasts only as long as that storage stays
 * unchanged.
 */
#include "core/tensor_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/endian.h"
#include "base/half.h"

namespace plotwick::tensor_values {

namespace {

// Repeats the element bytes already in `s` (one element's) until it holds
// `total` bytes: a doubling copy, not a loop over the elements.
void fill_repeated(std::string& s, size_t total) {
  // An empty string would append zero bytes per pass and the loop would never end; a complex
  // tensor with no elements gets here that way.
  if (s.empty()) return;
  // With a 4-byte element and a total of 20 the size goes 4, 8, 16, 20; the min cuts the last copy
  // short.
  s.reserve(total);
  while (s.size() < total) s.append(s, 0, std::min(s.size(), total - s.size()));
}

// `put` must append exactly `width` bytes per value, since the repeat works on bytes and does not
// see element borders.
template <class V, class Put>
bool repeat_values(const std::vector<V>& vals, uint64_t n, size_t width, std::string& s, Put put) {
  // make_ndarray: one value fills the whole shape; otherwise there must be
  // exactly as many values as elements.
  if (vals.size() == 1) {
    if (n == 0) return true;
    put(vals[0]);
    fill_repeated(s, static_cast<size_t>(n) * width);
    return true;
  }
  // An empty list therefore passes only for a shape with no elements.
  if (vals.size() != n) return false;
  s.reserve(static_cast<size_t>(n) * width);
  for (const V& v : vals) put(v);
  return true;
}

}  // namespace

size_t item_size(int32_t dtype) {
  switch (dtype) {
    case DT_UINT8: case DT_INT8: case DT_BOOL: return 1;
    case DT_INT16: case DT_UINT16: case DT_HALF: case DT_BFLOAT16: return 2;
    case DT_FLOAT: case DT_INT32: case DT_UINT32: return 4;
    case DT_DOUBLE: case DT_INT64: case DT_UINT64: case DT_COMPLEX64: return 8;
    case DT_COMPLEX128: return 16;
    default: return 0;
  }
}

// Does no bounds check: `p` needs item_size(dtype) readable bytes. Integers of 64 bits beyond 2^53
// may be rounded.
double element(int32_t dtype, const uint8_t* p) {
  switch (dtype) {
    case DT_FLOAT: {
      uint32_t bits = decode_fixed32(p);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case DT_DOUBLE: {
      uint64_t bits = decode_fixed64(p);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    case DT_HALF: return half_to_float(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    case DT_BFLOAT16: {
      // A bfloat16 is the upper half of a float's bits, so 0x3F80 becomes 0x3F800000, which is
      // 1.0.
      uint32_t bits = static_cast<uint32_t>(p[0] | (p[1] << 8)) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case DT_INT32: return static_cast<int32_t>(decode_fixed32(p));
    case DT_UINT32: return decode_fixed32(p);
    case DT_INT64: return static_cast<double>(static_cast<int64_t>(decode_fixed64(p)));
    case DT_UINT64: return static_cast<double>(decode_fixed64(p));
    // The narrowing cast restores the sign: bytes FF FF combine to 65535 and become -1.
    case DT_INT16: return static_cast<int16_t>(p[0] | (p[1] << 8));
    case DT_UINT16: return static_cast<uint16_t>(p[0] | (p[1] << 8));
    case DT_INT8: return static_cast<int8_t>(p[0]);
    case DT_UINT8: return p[0];
    case DT_BOOL: return p[0] != 0 ? 1.0 : 0.0;
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

bool element_count(const tb::TensorProto& t, uint64_t* out) {
  uint64_t n = 1;
  if (t.tensor_shape) {
    if (t.tensor_shape->unknown_rank) return false;
    for (const auto& d : t.tensor_shape->dim) {
      if (d.size < 0) return false;
      uint64_t s = static_cast<uint64_t>(d.size);
      // Dividing first detects the overflow before the product can wrap; the test for 0 keeps the
      // division defined.
      if (s != 0 && n > std::numeric_limits<uint64_t>::max() / s) return false;
      n *= s;
    }
  }
  *out = n;
  return true;
}

bool numeric_bytes(const tb::TensorProto& t, uint64_t n, std::string_view* view, std::string* scratch) {
  size_t size = item_size(t.dtype);
  if (size == 0) return false;
  if (!t.tensor_content.empty()) {
    // The first test keeps n * size from wrapping: with 8-byte elements, n = 2^61 + 1 would wrap
    // to 8 and match a content of 8 bytes.
    if (n > t.tensor_content.size() / size || t.tensor_content.size() != n * size) return false;
    *view = t.tensor_content;
    return true;
  }
  // One value fills the whole shape, so a few bytes of a file could ask for
  // any amount of memory: expansion stops at kMaxRepeatedBytes, and a tensor
  // that would need more is one the readers cannot show.
  if (n > kMaxRepeatedBytes / size) return false;
  scratch->clear();
  std::string& s = *scratch;
  bool ok;
  switch (t.dtype) {
    case DT_FLOAT:
      ok = repeat_values(t.float_val, n, size, s, [&](float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        put_le(s, b);
      });
      break;
    case DT_DOUBLE:
      ok = repeat_values(t.double_val, n, size, s, [&](double v) {
        uint64_t b;
        std::memcpy(&b, &v, 8);
        put_le(s, b);
      });
      break;
    case DT_HALF: case DT_BFLOAT16:
      ok = repeat_values(t.half_val, n, size, s, [&](int32_t v) { put_le(s, static_cast<uint16_t>(v)); });
      break;
    case DT_INT32: ok = repeat_values(t.int_val, n, size, s, [&](int32_t v) { put_le(s, static_cast<uint32_t>(v)); }); break;
    case DT_UINT8: case DT_INT8:
      // Only the low byte is kept, so a stored -1 becomes FF, which element() reads as -1 for
      // DT_INT8 and 255 for DT_UINT8.
      ok = repeat_values(t.int_val, n, size, s, [&](int32_t v) { put_le(s, static_cast<uint8_t>(v)); });
      break;
    case DT_INT16: case DT_UINT16:
      ok = repeat_values(t.int_val, n, size, s, [&](int32_t v) { put_le(s, static_cast<uint16_t>(v)); });
      break;
    case DT_INT64: ok = repeat_values(t.int64_val, n, size, s, [&](int64_t v) { put_le(s, static_cast<uint64_t>(v)); }); break;
    case DT_UINT32: ok = repeat_values(t.uint32_val, n, size, s, [&](uint32_t v) { put_le(s, v); }); break;
    case DT_UINT64: ok = repeat_values(t.uint64_val, n, size, s, [&](uint64_t v) { put_le(s, v); }); break;
    case DT_BOOL: ok = repeat_values(t.bool_val, n, size, s, [&](uint8_t v) { put_le(s, v); }); break;
    case DT_COMPLEX64: case DT_COMPLEX128: {
      const bool single = t.dtype == DT_COMPLEX64;
      size_t pairs = single ? t.scomplex_val.size() / 2 : t.dcomplex_val.size() / 2;
      // Real and imaginary parts lie side by side, so element i takes the entries 2i and 2i + 1.
      auto put_pair = [&](size_t i) {
        if (single) {
          for (size_t k = 0; k < 2; ++k) {
            uint32_t b;
            std::memcpy(&b, &t.scomplex_val[2 * i + k], 4);
            put_le(s, b);
          }
        } else {
          for (size_t k = 0; k < 2; ++k) {
            uint64_t b;
            std::memcpy(&b, &t.dcomplex_val[2 * i + k], 8);
            put_le(s, b);
          }
        }
      };
      ok = true;
      if (pairs == 1) {
        if (n > 0) put_pair(0);
        fill_repeated(s, static_cast<size_t>(n) * size);
      } else if (pairs == n) {
        for (size_t i = 0; i < pairs; ++i) put_pair(i);
      } else {
        ok = false;
      }
      break;
    }
    default: ok = false;
  }
  if (!ok) return false;
  *view = s;
  return true;
}

bool is_real(int32_t dtype) {
  return item_size(dtype) != 0 && dtype != DT_COMPLEX64 && dtype != DT_COMPLEX128;
}

bool string_elements(const tb::TensorProto& t, const std::vector<std::string>** out) {
  if (t.dtype != DT_STRING) return false;
  uint64_t n;
  // Unlike the numeric case, a single string does not fill a larger shape: one string with shape
  // [3] is refused.
  if (!element_count(t, &n) || n != t.string_val.size()) return false;
  *out = &t.string_val;
  return true;
}

bool parse_int(std::string_view s, int64_t* out) {
  // Eighteen nines are below the int64_t maximum of about 9.22e18, so the loop needs no overflow
  // check.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace plotwick::tensor_values
