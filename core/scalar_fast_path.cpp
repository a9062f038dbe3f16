#include "core/scalar_fast_path.h"

#include <cstring>

#include "base/endian.h"
#include "base/utf8.h"
#include "core/tensor_values.h"
#include "proto/tensorboard.h"
#include "proto/wire.h"

namespace plotwick {

namespace {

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

// Tags and plugin names are nearly always ASCII: checked here in line, eight
// bytes at a time, the rest by the full check.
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
bool read_scalar_tensor(const uint8_t* p, const uint8_t* end, double* out) {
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

}  // namespace

bool read_simple_scalar(const uint8_t* p, size_t size, SimpleScalar* out) {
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
    return valid_text(out->tag);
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
    if (!valid_text(out->plugin)) return false;
  }
  return valid_text(out->tag);
}

}  // namespace plotwick
