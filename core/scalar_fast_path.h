// The events nearly every scalar log is made of, read without the full
// decoder: wall_time, step and a summary of one value holding a tag and
// either a simple_value or, as TensorFlow 2 writes it, a one-element float or
// double tensor (optionally with metadata naming only a plugin), in the
// canonical field order and nothing else. Anything else is left to the full
// decoder, which gives the same values for these bytes. The texts are not
// checked here: the caller checks them with valid_text (a tag it has met
// before was checked then), and leaves a record with an invalid one to the
// full decoder, which refuses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/endian.h"
#include "base/utf8.h"
#include "proto/tensorboard.h"
#include "proto/wire.h"

namespace plotwick {

struct SimpleScalar {
  double wall_time = 0;
  int64_t step = 0;
  std::string_view tag;  // views into the payload
  double value = 0;
  bool tensor = false;    // a tensor (else a simple_value)
  bool has_meta = false;  // the value has metadata, naming `plugin`
  std::string_view plugin;
};

namespace scalar_fast_path_detail {

// The keys matched here, from proto/'s schema: each is compared as one byte.
template <uint32_t K>
constexpr uint8_t one_byte_key() {
  static_assert(K < 0x80, "a key of more than one byte");
  return static_cast<uint8_t>(K);
}
constexpr uint8_t kEventWallTime = one_byte_key<tb::keys::kEventWallTime>();
constexpr uint8_t kEventStep = one_byte_key<tb::keys::kEventStep>();
constexpr uint8_t kEventSummary = one_byte_key<tb::keys::kEventSummary>();
constexpr uint8_t kSummaryValue = one_byte_key<tb::keys::kSummaryValue>();
constexpr uint8_t kValueTag = one_byte_key<tb::keys::kValueTag>();
constexpr uint8_t kValueSimpleValue = one_byte_key<tb::keys::kValueSimpleValue>();
constexpr uint8_t kValueTensor = one_byte_key<tb::keys::kValueTensor>();
constexpr uint8_t kValueMetadata = one_byte_key<tb::keys::kValueMetadata>();
constexpr uint8_t kMetadataPluginData = one_byte_key<tb::keys::kMetadataPluginData>();
constexpr uint8_t kPluginDataPluginName = one_byte_key<tb::keys::kPluginDataPluginName>();
constexpr uint8_t kPluginDataContent = one_byte_key<tb::keys::kPluginDataContent>();
constexpr uint8_t kTensorDtype = one_byte_key<tb::keys::kTensorDtype>();
constexpr uint8_t kTensorShape = one_byte_key<tb::keys::kTensorShape>();
constexpr uint8_t kTensorContent = one_byte_key<tb::keys::kTensorContent>();
constexpr uint8_t kTensorFloatVal = one_byte_key<tb::keys::kTensorFloatVal>();
constexpr uint8_t kTensorDoubleVal = one_byte_key<tb::keys::kTensorDoubleVal>();
static_assert(tb::DT_FLOAT < 0x80 && tb::DT_DOUBLE < 0x80, "dtypes compared as one byte");

// The first 8 bytes of a Value's tensor as TensorFlow 2 writes a scalar of
// `width` bytes, read as one little-endian word: tensor { dtype,
// tensor_shape {}, tensor_content (its key and length) }.
constexpr uint64_t scalar_tensor_head(uint8_t dtype, uint8_t width) {
  const uint8_t b[8] = {kValueTensor, static_cast<uint8_t>(6 + width), kTensorDtype, dtype,
                        kTensorShape, 0,                             kTensorContent, width};
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}
constexpr uint64_t kFloatTensorHead = scalar_tensor_head(tb::DT_FLOAT, 4);
constexpr uint64_t kDoubleTensorHead = scalar_tensor_head(tb::DT_DOUBLE, 8);

// A length-delimited field with key `key` at p: its contents, or false.
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline bool
nested(const uint8_t*& p, const uint8_t* end, uint8_t key, const uint8_t** body_end) {
  if (end - p < 2 || p[0] != key) return false;
  uint64_t len;
  const uint8_t* q;
  if (p[1] < 0x80) {  // lengths below 128: nearly all of them here
    len = p[1];
    q = p + 2;
  } else {
    q = wire::read_varint(p + 1, end, &len);
    if (q == nullptr) return false;
  }
  if (len > static_cast<uint64_t>(end - q)) return false;
  p = q;
  *body_end = q + len;
  return true;
}

// A step: most take one to three bytes, read here; longer ones by the wire
// reader.
inline const uint8_t* read_step(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  if (end - p >= 3) {
    if (p[0] < 0x80) {
      *out = p[0];
      return p + 1;
    }
    if (p[1] < 0x80) {
      *out = (p[0] & 0x7fu) | uint64_t{p[1]} << 7;
      return p + 2;
    }
    if (p[2] < 0x80) {
      *out = (p[0] & 0x7fu) | uint64_t{p[1] & 0x7fu} << 7 | uint64_t{p[2]} << 14;
      return p + 3;
    }
  }
  return wire::read_varint(p, end, out);
}

// TensorProto: dtype FLOAT or DOUBLE, an empty shape (or none), one element
// in tensor_content or packed float_val / double_val.
inline bool read_scalar_tensor(const uint8_t* p, const uint8_t* end, double* out) {
  if (end - p < 2 || p[0] != kTensorDtype || (p[1] != tb::DT_FLOAT && p[1] != tb::DT_DOUBLE)) return false;
  const bool is_float = p[1] == tb::DT_FLOAT;
  p += 2;
  if (end - p >= 2 && p[0] == kTensorShape && p[1] == 0x00) p += 2;  // tensor_shape {}
  const size_t width = is_float ? 4 : 8;
  // tensor_content, or packed float_val / double_val.
  const uint8_t key =
      end - p >= 1 && p[0] == kTensorContent ? kTensorContent : (is_float ? kTensorFloatVal : kTensorDoubleVal);
  if (end - p != static_cast<std::ptrdiff_t>(2 + width) || p[0] != key || p[1] != width) return false;
  p += 2;
  if (is_float) {
    uint32_t bits = decode_fixed32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    *out = f;
  } else {
    uint64_t bits = decode_fixed64(p);
    std::memcpy(out, &bits, 8);
  }
  return true;
}

// The two forms nearly every scalar log holds, matched as one pattern each
// in a payload shorter than 150 bytes with a step below 2^21 and every
// length one byte:
//   wall_time, [step,] summary { value { tag, simple_value } }
// and, as TensorFlow 2 writes it,
//   wall_time, [step,] summary { value { tag, tensor { dtype (float or
//   double), tensor_shape {}, tensor_content }, metadata { plugin_data {
//   plugin_name [, content] } } } }
[[gnu::always_inline]] inline bool plain_scalar(const uint8_t* p, size_t size, SimpleScalar* out) {
  // 9 bytes of wall_time, the summary's, value's and tag's keys and lengths
  // (6) and a simple_value (5): 20 bytes at the least.
  if (size < 20 || size > 150 || p[0] != kEventWallTime) return false;
  const uint8_t* q = p + 9;
  uint64_t step = 0;
  if (q[0] == kEventStep) {  // q + 4 is within the 20 bytes
    if (q[1] < 0x80) {
      step = q[1];
      q += 2;
    } else if (q[2] < 0x80) {
      step = (q[1] & 0x7fu) | uint64_t{q[2]} << 7;
      q += 3;
    } else if (q[3] < 0x80) {
      step = (q[1] & 0x7fu) | uint64_t{q[2] & 0x7fu} << 7 | uint64_t{q[3]} << 14;
      q += 4;
    } else {
      return false;
    }
  }
  // The summary and its value run to the end; the tag leaves at least the
  // 5 bytes of a simple_value.
  const uint8_t* end = p + size;
  const size_t rest = static_cast<size_t>(end - q);
  if (rest < 11 || rest > 129 || q[0] != kEventSummary || q[1] != rest - 2 || q[2] != kSummaryValue ||
      q[3] != rest - 4 || q[4] != kValueTag || q[5] > rest - 11) {
    return false;
  }
  const size_t tag_len = q[5];
  const uint8_t* v = q + 6 + tag_len;
  if (v[0] == kValueSimpleValue) {
    if (static_cast<size_t>(end - v) != 5) return false;
    uint32_t bits = decode_fixed32(v + 1);
    float f;
    std::memcpy(&f, &bits, 4);
    out->value = f;
    out->tensor = false;
    out->has_meta = false;
  } else {
    // tensor { dtype, tensor_shape {}, tensor_content } (8 bytes and the
    // value's 4 or 8), then metadata of at least 6.
    if (end - v < 18) return false;
    const uint64_t head = decode_fixed64(v);
    const bool is_float = head == kFloatTensorHead;
    if (!is_float && head != kDoubleTensorHead) return false;
    const size_t width = is_float ? 4 : 8;
    const uint8_t* m = v + 8 + width;
    if (end - m < 6) return false;
    // metadata { plugin_data { plugin_name [, content] } }, to the end: its
    // first four bytes as one word (both lengths fit one byte, as the
    // payload is at most 150 bytes).
    const size_t meta = static_cast<size_t>(end - m);
    const uint32_t meta_head = kValueMetadata | static_cast<uint32_t>(static_cast<uint8_t>(meta - 2)) << 8 |
                               uint32_t{kMetadataPluginData} << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(meta - 4)) << 24;
    if (decode_fixed32(m) != meta_head || m[4] != kPluginDataPluginName || m[5] > meta - 6) {
      return false;
    }
    const size_t name_len = m[5];
    const uint8_t* c = m + 6 + name_len;
    if (c != end && (end - c < 2 || c[0] != kPluginDataContent || c[1] != static_cast<size_t>(end - c) - 2)) {
      return false;
    }
    if (is_float) {
      uint32_t bits = decode_fixed32(v + 8);
      float f;
      std::memcpy(&f, &bits, 4);
      out->value = f;
    } else {
      uint64_t bits = decode_fixed64(v + 8);
      std::memcpy(&out->value, &bits, 8);
    }
    out->tensor = true;
    out->has_meta = true;
    out->plugin = std::string_view(reinterpret_cast<const char*>(m + 6), name_len);
  }
  uint64_t wall_bits = decode_fixed64(p + 1);
  std::memcpy(&out->wall_time, &wall_bits, 8);
  out->step = static_cast<int64_t>(step);
  out->tag = std::string_view(reinterpret_cast<const char*>(q + 6), tag_len);
  return true;
}

}  // namespace scalar_fast_path_detail

// Whether `s` is valid UTF-8, as a protobuf string must be. Tags and plugin
// names are nearly always ASCII: checked here in line, eight bytes at a
// time, the rest by the full check.
inline bool valid_text(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= n; i += 8) high |= decode_fixed64(p + i);
  // The tail, in loads that may overlap what was read.
  if (n >= 8) {
    high |= decode_fixed64(p + n - 8);
  } else if (n >= 4) {
    high |= decode_fixed32(p) | decode_fixed32(p + n - 4);
  } else {
    for (; i < n; ++i) high |= p[i];
  }
  return (high & 0x8080808080808080u) == 0 || is_valid_utf8(s);
}


// True when the event payload [p, p + size) is such an event, described in `out`.
[[gnu::always_inline]] inline bool read_simple_scalar(const uint8_t* p, size_t size, SimpleScalar* out) {
  using namespace scalar_fast_path_detail;  // NOLINT
  if (plain_scalar(p, size, out)) return true;
  const uint8_t* end = p + size;
  if (p < end && *p == kEventWallTime) {
    uint64_t bits;
    p = wire::read_fixed64(p + 1, end, &bits);
    if (p == nullptr) return false;
    std::memcpy(&out->wall_time, &bits, 8);
  } else {
    out->wall_time = 0;
  }
  out->step = 0;
  if (p < end && *p == kEventStep) {
    uint64_t v;
    p = read_step(p + 1, end, &v);
    if (p == nullptr) return false;
    out->step = static_cast<int64_t>(v);
  }
  const uint8_t* e;
  // Event.summary and Summary.value, each running to the end.
  if (!nested(p, end, kEventSummary, &e) || e != end || !nested(p, end, kSummaryValue, &e) || e != end) return false;
  if (!nested(p, end, kValueTag, &e)) return false;
  out->tag = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(e - p));
  p = e;
  out->has_meta = false;
  if (end - p == 5 && *p == kValueSimpleValue) {
    uint32_t bits = decode_fixed32(p + 1);
    float f;
    std::memcpy(&f, &bits, 4);
    out->value = f;
    out->tensor = false;
    return true;
  }
  if (!nested(p, end, kValueTensor, &e) || !read_scalar_tensor(p, e, &out->value)) return false;
  out->tensor = true;
  p = e;
  if (p < end) {
    // Value.metadata { plugin_data { plugin_name [content] } } and nothing else.
    const uint8_t* meta_end;
    const uint8_t* data_end;
    if (!nested(p, end, kValueMetadata, &meta_end) || meta_end != end ||
        !nested(p, end, kMetadataPluginData, &data_end) || data_end != end ||
        !nested(p, end, kPluginDataPluginName, &e)) {
      return false;
    }
    out->plugin = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(e - p));
    p = e;
    if (p < end && (!nested(p, end, kPluginDataContent, &e) || e != end)) return false;
    out->has_meta = true;
  }
  return true;
}

}  // namespace plotwick
