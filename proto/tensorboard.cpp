#include "proto/tensorboard.h"

#include <bit>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "proto/wire.h"
#include "base/utf8.h"

namespace plotwick::tb {

bool TensorProto::operator==(const TensorProto&) const = default;
bool VariantTensorDataProto::operator==(const VariantTensorDataProto&) const = default;

namespace {

using wire::Decoder;
using wire::FieldKey;
using wire::WireType;

// ===================== encoding =====================
//
// body_len(m) is the size of m's fields; put(p, m) writes them at p and
// returns the end. Each sub-message's length prefix is its body_len.

size_t body_len(const Event& m);
size_t body_len(const Summary& m);
size_t body_len(const Summary::Value& m);
size_t body_len(const Summary::Image& m);
size_t body_len(const Summary::Audio& m);
size_t body_len(const SummaryMetadata& m);
size_t body_len(const SummaryMetadata::PluginData& m);
size_t body_len(const SourceMetadata& m);
size_t body_len(const LogMessage& m);
size_t body_len(const SessionLog& m);
size_t body_len(const TaggedRunMetadata& m);
size_t body_len(const HistogramProto& m);
size_t body_len(const TensorProto& m);
size_t body_len(const TensorShapeProto& m);
size_t body_len(const TensorShapeProto::Dim& m);
size_t body_len(const ResourceHandleProto& m);
size_t body_len(const ResourceHandleProto::DtypeAndShape& m);
size_t body_len(const VariantTensorDataProto& m);

uint8_t* put(uint8_t* p, const Event& m);
uint8_t* put(uint8_t* p, const Summary& m);
uint8_t* put(uint8_t* p, const Summary::Value& m);
uint8_t* put(uint8_t* p, const Summary::Image& m);
uint8_t* put(uint8_t* p, const Summary::Audio& m);
uint8_t* put(uint8_t* p, const SummaryMetadata& m);
uint8_t* put(uint8_t* p, const SummaryMetadata::PluginData& m);
uint8_t* put(uint8_t* p, const SourceMetadata& m);
uint8_t* put(uint8_t* p, const LogMessage& m);
uint8_t* put(uint8_t* p, const SessionLog& m);
uint8_t* put(uint8_t* p, const TaggedRunMetadata& m);
uint8_t* put(uint8_t* p, const HistogramProto& m);
uint8_t* put(uint8_t* p, const TensorProto& m);
uint8_t* put(uint8_t* p, const TensorShapeProto& m);
uint8_t* put(uint8_t* p, const TensorShapeProto::Dim& m);
uint8_t* put(uint8_t* p, const ResourceHandleProto& m);
uint8_t* put(uint8_t* p, const ResourceHandleProto::DtypeAndShape& m);
uint8_t* put(uint8_t* p, const VariantTensorDataProto& m);

// The varint form of a number field: signed 32-bit values are sign-extended
// to 64 bits (so negatives take 10 bytes); bool elements are 0 or 1.
template <class T>
uint64_t as_varint(T v) {
  if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, bool>) {
    return v != 0 ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

size_t key_size(uint32_t field) { return wire::varint_size(field << 3); }

uint8_t* put_key(uint8_t* p, uint32_t field, WireType wt) { return wire::put_varint(p, wire::make_key(field, wt)); }

size_t len_delimited(uint32_t field, size_t n) { return key_size(field) + wire::varint_size(n) + n; }

uint8_t* put_delimited(uint8_t* p, uint32_t field, const std::string& s) {
  p = put_key(p, field, WireType::LengthDelimited);
  p = wire::put_varint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Singular fields: left out at their default (a float or double compares
// equal to zero, so -0.0 is left out too and NaN is written).
size_t len_varint(uint32_t field, uint64_t v) { return v == 0 ? 0 : key_size(field) + wire::varint_size(v); }
size_t len_double(uint32_t field, double v) { return v != 0 ? key_size(field) + 8 : 0; }
size_t len_float(uint32_t field, float v) { return v != 0 ? key_size(field) + 4 : 0; }
size_t len_bytes(uint32_t field, const std::string& s) { return s.empty() ? 0 : len_delimited(field, s.size()); }

uint8_t* put_varint(uint8_t* p, uint32_t field, uint64_t v) {
  if (v == 0) return p;
  p = put_key(p, field, WireType::Varint);
  return wire::put_varint(p, v);
}

uint8_t* put_double(uint8_t* p, uint32_t field, double v, bool always = false) {
  if (v == 0 && !always) return p;
  p = put_key(p, field, WireType::SixtyFourBit);
  return wire::put_fixed64(p, std::bit_cast<uint64_t>(v));
}

uint8_t* put_float(uint8_t* p, uint32_t field, float v, bool always = false) {
  if (v == 0 && !always) return p;
  p = put_key(p, field, WireType::ThirtyTwoBit);
  return wire::put_fixed32(p, std::bit_cast<uint32_t>(v));
}

uint8_t* put_bytes(uint8_t* p, uint32_t field, const std::string& s) {
  return s.empty() ? p : put_delimited(p, field, s);
}

// Sub-messages: written whenever present, even when empty.
template <class M>
size_t len_message(uint32_t field, const M& m) {
  return len_delimited(field, body_len(m));
}

template <class M>
uint8_t* put_message(uint8_t* p, uint32_t field, const M& m) {
  p = put_key(p, field, WireType::LengthDelimited);
  p = wire::put_varint(p, body_len(m));
  return put(p, m);
}

template <class M>
size_t len_optional(uint32_t field, const std::optional<M>& m) {
  return m ? len_message(field, *m) : 0;
}

template <class M>
uint8_t* put_optional(uint8_t* p, uint32_t field, const std::optional<M>& m) {
  return m ? put_message(p, field, *m) : p;
}

// Repeated messages and repeated bytes: one field per element.
template <class M>
size_t len_repeated(uint32_t field, const std::vector<M>& v) {
  size_t n = 0;
  for (const M& m : v) {
    if constexpr (std::is_same_v<M, std::string>) {
      n += len_delimited(field, m.size());
    } else {
      n += len_message(field, m);
    }
  }
  return n;
}

template <class M>
uint8_t* put_repeated(uint8_t* p, uint32_t field, const std::vector<M>& v) {
  for (const M& m : v) {
    if constexpr (std::is_same_v<M, std::string>) {
      p = put_delimited(p, field, m);
    } else {
      p = put_message(p, field, m);
    }
  }
  return p;
}

// Repeated numbers: one packed field; fixed-width for float and double,
// varints otherwise.
template <class T>
size_t packed_body_len(const std::vector<T>& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v.size() * sizeof(T);
  } else {
    size_t n = 0;
    for (T x : v) n += wire::varint_size(as_varint(x));
    return n;
  }
}

template <class T>
size_t len_packed(uint32_t field, const std::vector<T>& v) {
  return v.empty() ? 0 : len_delimited(field, packed_body_len(v));
}

template <class T>
uint8_t* put_packed(uint8_t* p, uint32_t field, const std::vector<T>& v) {
  if (v.empty()) return p;
  p = put_key(p, field, WireType::LengthDelimited);
  p = wire::put_varint(p, packed_body_len(v));
  for (T x : v) {
    if constexpr (std::is_same_v<T, float>) {
      p = wire::put_fixed32(p, std::bit_cast<uint32_t>(x));
    } else if constexpr (std::is_same_v<T, double>) {
      p = wire::put_fixed64(p, std::bit_cast<uint64_t>(x));
    } else {
      p = wire::put_varint(p, as_varint(x));
    }
  }
  return p;
}

// ---- per message, fields in ascending number ----

size_t body_len(const Event& m) {
  size_t n = len_double(1, m.wall_time) + len_varint(2, as_varint(m.step));
  switch (m.what.index()) {
    case Event::kFileVersion: n += len_delimited(3, std::get<Event::kFileVersion>(m.what).size()); break;
    case Event::kGraphDef: n += len_delimited(4, std::get<Event::kGraphDef>(m.what).size()); break;
    case Event::kSummary: n += len_message(5, std::get<Event::kSummary>(m.what)); break;
    case Event::kLogMessage: n += len_message(6, std::get<Event::kLogMessage>(m.what)); break;
    case Event::kSessionLog: n += len_message(7, std::get<Event::kSessionLog>(m.what)); break;
    case Event::kTaggedRunMetadata: n += len_message(8, std::get<Event::kTaggedRunMetadata>(m.what)); break;
    case Event::kMetaGraphDef: n += len_delimited(9, std::get<Event::kMetaGraphDef>(m.what).size()); break;
    default: break;
  }
  return n + len_optional(10, m.source_metadata);
}

uint8_t* put(uint8_t* p, const Event& m) {
  p = put_double(p, 1, m.wall_time);
  p = put_varint(p, 2, as_varint(m.step));
  switch (m.what.index()) {
    case Event::kFileVersion: p = put_delimited(p, 3, std::get<Event::kFileVersion>(m.what)); break;
    case Event::kGraphDef: p = put_delimited(p, 4, std::get<Event::kGraphDef>(m.what)); break;
    case Event::kSummary: p = put_message(p, 5, std::get<Event::kSummary>(m.what)); break;
    case Event::kLogMessage: p = put_message(p, 6, std::get<Event::kLogMessage>(m.what)); break;
    case Event::kSessionLog: p = put_message(p, 7, std::get<Event::kSessionLog>(m.what)); break;
    case Event::kTaggedRunMetadata: p = put_message(p, 8, std::get<Event::kTaggedRunMetadata>(m.what)); break;
    case Event::kMetaGraphDef: p = put_delimited(p, 9, std::get<Event::kMetaGraphDef>(m.what)); break;
    default: break;
  }
  return put_optional(p, 10, m.source_metadata);
}

size_t body_len(const Summary& m) { return len_repeated(1, m.value); }
uint8_t* put(uint8_t* p, const Summary& m) { return put_repeated(p, 1, m.value); }

size_t body_len(const Summary::Value& m) {
  using V = Summary::Value;
  size_t n = len_bytes(1, m.tag);
  switch (m.value.index()) {
    case V::kSimpleValue: n += key_size(2) + 4; break;
    case V::kObsoleteOldStyleHistogram: n += len_delimited(3, std::get<V::kObsoleteOldStyleHistogram>(m.value).size()); break;
    case V::kImage: n += len_message(4, *std::get<V::kImage>(m.value)); break;
    case V::kHisto: n += len_message(5, *std::get<V::kHisto>(m.value)); break;
    case V::kAudio: n += len_message(6, *std::get<V::kAudio>(m.value)); break;
    default: break;
  }
  n += len_bytes(7, m.node_name);
  if (m.value.index() == V::kTensor) n += len_message(8, *std::get<V::kTensor>(m.value));
  return n + len_optional(9, m.metadata);
}

uint8_t* put(uint8_t* p, const Summary::Value& m) {
  using V = Summary::Value;
  p = put_bytes(p, 1, m.tag);
  switch (m.value.index()) {
    case V::kSimpleValue: p = put_float(p, 2, std::get<V::kSimpleValue>(m.value), /*always=*/true); break;
    case V::kObsoleteOldStyleHistogram: p = put_delimited(p, 3, std::get<V::kObsoleteOldStyleHistogram>(m.value)); break;
    case V::kImage: p = put_message(p, 4, *std::get<V::kImage>(m.value)); break;
    case V::kHisto: p = put_message(p, 5, *std::get<V::kHisto>(m.value)); break;
    case V::kAudio: p = put_message(p, 6, *std::get<V::kAudio>(m.value)); break;
    default: break;
  }
  p = put_bytes(p, 7, m.node_name);
  // `tensor` (8) comes after `node_name` (7) in field order.
  if (m.value.index() == V::kTensor) p = put_message(p, 8, *std::get<V::kTensor>(m.value));
  return put_optional(p, 9, m.metadata);
}

size_t body_len(const Summary::Image& m) {
  return len_varint(1, as_varint(m.height)) + len_varint(2, as_varint(m.width)) +
         len_varint(3, as_varint(m.colorspace)) + len_bytes(4, m.encoded_image_string);
}

uint8_t* put(uint8_t* p, const Summary::Image& m) {
  p = put_varint(p, 1, as_varint(m.height));
  p = put_varint(p, 2, as_varint(m.width));
  p = put_varint(p, 3, as_varint(m.colorspace));
  return put_bytes(p, 4, m.encoded_image_string);
}

size_t body_len(const Summary::Audio& m) {
  return len_float(1, m.sample_rate) + len_varint(2, as_varint(m.num_channels)) +
         len_varint(3, as_varint(m.length_frames)) + len_bytes(4, m.encoded_audio_string) +
         len_bytes(5, m.content_type);
}

uint8_t* put(uint8_t* p, const Summary::Audio& m) {
  p = put_float(p, 1, m.sample_rate);
  p = put_varint(p, 2, as_varint(m.num_channels));
  p = put_varint(p, 3, as_varint(m.length_frames));
  p = put_bytes(p, 4, m.encoded_audio_string);
  return put_bytes(p, 5, m.content_type);
}

size_t body_len(const SummaryMetadata& m) {
  return len_optional(1, m.plugin_data) + len_bytes(2, m.display_name) + len_bytes(3, m.summary_description) +
         len_varint(4, as_varint(m.data_class));
}

uint8_t* put(uint8_t* p, const SummaryMetadata& m) {
  p = put_optional(p, 1, m.plugin_data);
  p = put_bytes(p, 2, m.display_name);
  p = put_bytes(p, 3, m.summary_description);
  return put_varint(p, 4, as_varint(m.data_class));
}

size_t body_len(const SummaryMetadata::PluginData& m) { return len_bytes(1, m.plugin_name) + len_bytes(2, m.content); }

uint8_t* put(uint8_t* p, const SummaryMetadata::PluginData& m) {
  p = put_bytes(p, 1, m.plugin_name);
  return put_bytes(p, 2, m.content);
}

size_t body_len(const SourceMetadata& m) { return len_bytes(1, m.writer); }
uint8_t* put(uint8_t* p, const SourceMetadata& m) { return put_bytes(p, 1, m.writer); }

size_t body_len(const LogMessage& m) { return len_varint(1, as_varint(m.level)) + len_bytes(2, m.message); }

uint8_t* put(uint8_t* p, const LogMessage& m) {
  p = put_varint(p, 1, as_varint(m.level));
  return put_bytes(p, 2, m.message);
}

size_t body_len(const SessionLog& m) {
  return len_varint(1, as_varint(m.status)) + len_bytes(2, m.checkpoint_path) + len_bytes(3, m.msg);
}

uint8_t* put(uint8_t* p, const SessionLog& m) {
  p = put_varint(p, 1, as_varint(m.status));
  p = put_bytes(p, 2, m.checkpoint_path);
  return put_bytes(p, 3, m.msg);
}

size_t body_len(const TaggedRunMetadata& m) { return len_bytes(1, m.tag) + len_bytes(2, m.run_metadata); }

uint8_t* put(uint8_t* p, const TaggedRunMetadata& m) {
  p = put_bytes(p, 1, m.tag);
  return put_bytes(p, 2, m.run_metadata);
}

size_t body_len(const HistogramProto& m) {
  return len_double(1, m.min) + len_double(2, m.max) + len_double(3, m.num) + len_double(4, m.sum) +
         len_double(5, m.sum_squares) + len_packed(6, m.bucket_limit) + len_packed(7, m.bucket);
}

uint8_t* put(uint8_t* p, const HistogramProto& m) {
  p = put_double(p, 1, m.min);
  p = put_double(p, 2, m.max);
  p = put_double(p, 3, m.num);
  p = put_double(p, 4, m.sum);
  p = put_double(p, 5, m.sum_squares);
  p = put_packed(p, 6, m.bucket_limit);
  return put_packed(p, 7, m.bucket);
}

size_t body_len(const TensorProto& m) {
  return len_varint(1, as_varint(m.dtype)) + len_optional(2, m.tensor_shape) +
         len_varint(3, as_varint(m.version_number)) + len_bytes(4, m.tensor_content) + len_packed(5, m.float_val) +
         len_packed(6, m.double_val) + len_packed(7, m.int_val) + len_repeated(8, m.string_val) +
         len_packed(9, m.scomplex_val) + len_packed(10, m.int64_val) + len_packed(11, m.bool_val) +
         len_packed(12, m.dcomplex_val) + len_packed(13, m.half_val) + len_repeated(14, m.resource_handle_val) +
         len_repeated(15, m.variant_val) + len_packed(16, m.uint32_val) + len_packed(17, m.uint64_val) +
         len_bytes(18, m.float8_val);
}

uint8_t* put(uint8_t* p, const TensorProto& m) {
  p = put_varint(p, 1, as_varint(m.dtype));
  p = put_optional(p, 2, m.tensor_shape);
  p = put_varint(p, 3, as_varint(m.version_number));
  p = put_bytes(p, 4, m.tensor_content);
  p = put_packed(p, 5, m.float_val);
  p = put_packed(p, 6, m.double_val);
  p = put_packed(p, 7, m.int_val);
  p = put_repeated(p, 8, m.string_val);
  p = put_packed(p, 9, m.scomplex_val);
  p = put_packed(p, 10, m.int64_val);
  p = put_packed(p, 11, m.bool_val);
  p = put_packed(p, 12, m.dcomplex_val);
  p = put_packed(p, 13, m.half_val);
  p = put_repeated(p, 14, m.resource_handle_val);
  p = put_repeated(p, 15, m.variant_val);
  p = put_packed(p, 16, m.uint32_val);
  p = put_packed(p, 17, m.uint64_val);
  return put_bytes(p, 18, m.float8_val);
}

size_t body_len(const TensorShapeProto& m) {
  return len_repeated(2, m.dim) + len_varint(3, as_varint(m.unknown_rank));
}

uint8_t* put(uint8_t* p, const TensorShapeProto& m) {
  p = put_repeated(p, 2, m.dim);
  return put_varint(p, 3, as_varint(m.unknown_rank));
}

size_t body_len(const TensorShapeProto::Dim& m) { return len_varint(1, as_varint(m.size)) + len_bytes(2, m.name); }

uint8_t* put(uint8_t* p, const TensorShapeProto::Dim& m) {
  p = put_varint(p, 1, as_varint(m.size));
  return put_bytes(p, 2, m.name);
}

size_t body_len(const ResourceHandleProto& m) {
  return len_bytes(1, m.device) + len_bytes(2, m.container) + len_bytes(3, m.name) + len_varint(4, m.hash_code) +
         len_bytes(5, m.maybe_type_name) + len_repeated(6, m.dtypes_and_shapes);
}

uint8_t* put(uint8_t* p, const ResourceHandleProto& m) {
  p = put_bytes(p, 1, m.device);
  p = put_bytes(p, 2, m.container);
  p = put_bytes(p, 3, m.name);
  p = put_varint(p, 4, m.hash_code);
  p = put_bytes(p, 5, m.maybe_type_name);
  return put_repeated(p, 6, m.dtypes_and_shapes);
}

size_t body_len(const ResourceHandleProto::DtypeAndShape& m) {
  return len_varint(1, as_varint(m.dtype)) + len_optional(2, m.shape);
}

uint8_t* put(uint8_t* p, const ResourceHandleProto::DtypeAndShape& m) {
  p = put_varint(p, 1, as_varint(m.dtype));
  return put_optional(p, 2, m.shape);
}

size_t body_len(const VariantTensorDataProto& m) {
  return len_bytes(1, m.type_name) + len_bytes(2, m.metadata) + len_repeated(3, m.tensors);
}

uint8_t* put(uint8_t* p, const VariantTensorDataProto& m) {
  p = put_bytes(p, 1, m.type_name);
  p = put_bytes(p, 2, m.metadata);
  return put_repeated(p, 3, m.tensors);
}

template <class M>
Result<Unit, EncodeError> encode_into(const M& m, std::string& out) {
  const size_t n = body_len(m);
  const size_t old = out.size();
  const size_t remaining = out.max_size() - old;
  if (n > remaining) return EncodeError{n, remaining};
  try {
    out.resize(old + n);
  } catch (const std::bad_alloc&) {
    return EncodeError{n, remaining};
  } catch (const std::length_error&) {
    return EncodeError{n, remaining};
  }
  put(reinterpret_cast<uint8_t*>(out.data()) + old, m);
  return Unit{};
}

// ===================== decoding =====================
//
// merge_field(d, p, key, depth, m) reads the value of one field whose key was
// just read, merging it into *m; depth is the budget of m's fields. On
// failure it adds (message, field) for known fields and returns null.

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Event* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Summary* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Summary::Value* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Summary::Image* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Summary::Audio* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, SummaryMetadata* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, SummaryMetadata::PluginData* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, SourceMetadata* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, LogMessage* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, SessionLog* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, TaggedRunMetadata* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, HistogramProto* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, TensorProto* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, TensorShapeProto* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, TensorShapeProto::Dim* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, ResourceHandleProto* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, ResourceHandleProto::DtypeAndShape* m);
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, VariantTensorDataProto* m);

// Reads fields into *m until `limit`; a field that ends past it means the
// message's contents ran past its declared length.
template <class M>
const uint8_t* merge_fields(Decoder& d, const uint8_t* p, const uint8_t* limit, int depth, M* m) {
  while (p < limit) {
    FieldKey key;
    p = wire::read_key(d, p, &key);
    if (p == nullptr) return nullptr;
    p = merge_field(d, p, key, depth, m);
    if (p == nullptr) return nullptr;
  }
  return p == limit ? p : d.fail(wire::kDelimitedLengthExceeded);
}

// A sub-message field: merged into *m (which holds any earlier occurrence).
template <class M>
const uint8_t* read_message(Decoder& d, const uint8_t* p, WireType wt, int depth, M* m) {
  if (!wire::check_wire_type(d, wt, WireType::LengthDelimited)) return nullptr;
  if (depth <= 0) return d.fail(wire::kRecursionLimitReached);
  size_t len;
  p = wire::read_length(d, p, &len);
  if (p == nullptr) return nullptr;
  return merge_fields(d, p, p + len, depth - 1, m);
}

template <class T>
constexpr WireType element_wire_type() {
  if constexpr (std::is_same_v<T, float>) return WireType::ThirtyTwoBit;
  if constexpr (std::is_same_v<T, double>) return WireType::SixtyFourBit;
  return WireType::Varint;
}

// One number in the element type's own form, read from the rest of the payload.
template <class T>
const uint8_t* read_number(Decoder& d, const uint8_t* p, T* out) {
  if constexpr (std::is_same_v<T, float>) {
    uint32_t bits;
    p = wire::read_fixed32(p, d.end(), &bits);
    if (p == nullptr) return d.fail(wire::kBufferUnderflow);
    *out = std::bit_cast<float>(bits);
  } else if constexpr (std::is_same_v<T, double>) {
    uint64_t bits;
    p = wire::read_fixed64(p, d.end(), &bits);
    if (p == nullptr) return d.fail(wire::kBufferUnderflow);
    *out = std::bit_cast<double>(bits);
  } else {
    uint64_t v;
    p = wire::read_varint(d, p, &v);
    if (p == nullptr) return nullptr;
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t>) {
      *out = v != 0;
    } else if constexpr (std::is_same_v<T, int32_t>) {
      *out = static_cast<int32_t>(static_cast<uint32_t>(v));  // low 32 bits
    } else {
      *out = static_cast<T>(v);
    }
  }
  return p;
}

// A singular number field: the last occurrence wins.
template <class T>
const uint8_t* read_scalar(Decoder& d, const uint8_t* p, WireType wt, T* out) {
  if (!wire::check_wire_type(d, wt, element_wire_type<T>())) return nullptr;
  return read_number(d, p, out);
}

// A repeated number field, packed or one value per field.
template <class T>
const uint8_t* read_repeated_number(Decoder& d, const uint8_t* p, WireType wt, std::vector<T>* out) {
  if (wt == WireType::LengthDelimited) {
    size_t len;
    p = wire::read_length(d, p, &len);
    if (p == nullptr) return nullptr;
    const uint8_t* limit = p + len;
    while (p < limit) {
      T v;
      p = read_number(d, p, &v);
      if (p == nullptr) return nullptr;
      out->push_back(v);
    }
    return p == limit ? p : d.fail(wire::kDelimitedLengthExceeded);
  }
  T v;
  p = read_scalar(d, p, wt, &v);
  if (p == nullptr) return nullptr;
  out->push_back(v);
  return p;
}

const uint8_t* read_bytes(Decoder& d, const uint8_t* p, WireType wt, std::string* out) {
  if (!wire::check_wire_type(d, wt, WireType::LengthDelimited)) return nullptr;
  size_t len;
  p = wire::read_length(d, p, &len);
  if (p == nullptr) return nullptr;
  out->assign(reinterpret_cast<const char*>(p), len);
  return p + len;
}

const uint8_t* read_string(Decoder& d, const uint8_t* p, WireType wt, std::string* out) {
  if (!wire::check_wire_type(d, wt, WireType::LengthDelimited)) return nullptr;
  size_t len;
  p = wire::read_length(d, p, &len);
  if (p == nullptr) return nullptr;
  const std::string_view text(reinterpret_cast<const char*>(p), len);
  if (!is_valid_utf8(text)) return d.fail(wire::kInvalidUtf8);
  out->assign(text);
  return p + len;
}

template <class M>
const uint8_t* read_repeated_message(Decoder& d, const uint8_t* p, WireType wt, int depth, std::vector<M>* out) {
  // Decoded in place: on failure the whole decode is abandoned anyway.
  return read_message(d, p, wt, depth, &out->emplace_back());
}

const uint8_t* read_repeated_bytes(Decoder& d, const uint8_t* p, WireType wt, std::vector<std::string>* out) {
  return read_bytes(d, p, wt, &out->emplace_back());
}

// The oneof member I, ready to be merged into: the one already set, or a
// fresh default that replaces whichever other member was set.
template <size_t I, class V>
auto& member(V& v) {
  if (v.index() == I) return std::get<I>(v);
  if (v.index() == 0) {
    // Nothing set yet (the usual case): an empty member has nothing to
    // destroy, so the new one is built over it without emplace's call
    // through the variant's table of destructors.
    static_assert(std::is_trivially_destructible_v<std::variant_alternative_t<0, V>>);
    return std::get<I>(*std::construct_at(&v, std::in_place_index<I>));
  }
  return v.template emplace<I>();
}

template <class M>
M& present(std::optional<M>& m) {
  return m ? *m : m.emplace();
}

// Adds the pair for a failed known field and passes the result through.
const uint8_t* field_result(Decoder& d, const uint8_t* p, const char* message, const char* field) {
  if (p == nullptr) d.push(message, field);
  return p;
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Event* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "wall_time"; p = read_scalar(d, p, wt, &m->wall_time); break;
    case 2: f = "step"; p = read_scalar(d, p, wt, &m->step); break;
    case 3: f = "what"; p = read_string(d, p, wt, &member<Event::kFileVersion>(m->what)); break;
    case 4: f = "what"; p = read_bytes(d, p, wt, &member<Event::kGraphDef>(m->what)); break;
    case 5: f = "what"; p = read_message(d, p, wt, depth, &member<Event::kSummary>(m->what)); break;
    case 6: f = "what"; p = read_message(d, p, wt, depth, &member<Event::kLogMessage>(m->what)); break;
    case 7: f = "what"; p = read_message(d, p, wt, depth, &member<Event::kSessionLog>(m->what)); break;
    case 8: f = "what"; p = read_message(d, p, wt, depth, &member<Event::kTaggedRunMetadata>(m->what)); break;
    case 9: f = "what"; p = read_bytes(d, p, wt, &member<Event::kMetaGraphDef>(m->what)); break;
    case 10: f = "source_metadata"; p = read_message(d, p, wt, depth, &present(m->source_metadata)); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "Event", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Summary* m) {
  if (k.field() != 1) return wire::skip_field(d, p, k, depth);
  return field_result(d, read_repeated_message(d, p, k.wire_type(), depth, &m->value), "Summary", "value");
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Summary::Value* m) {
  using V = Summary::Value;
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "tag"; p = read_string(d, p, wt, &m->tag); break;
    case 2: f = "value"; p = read_scalar(d, p, wt, &member<V::kSimpleValue>(m->value)); break;
    case 3: f = "value"; p = read_bytes(d, p, wt, &member<V::kObsoleteOldStyleHistogram>(m->value)); break;
    case 4: f = "value"; p = read_message(d, p, wt, depth, &*member<V::kImage>(m->value)); break;
    case 5: f = "value"; p = read_message(d, p, wt, depth, &*member<V::kHisto>(m->value)); break;
    case 6: f = "value"; p = read_message(d, p, wt, depth, &*member<V::kAudio>(m->value)); break;
    case 7: f = "node_name"; p = read_string(d, p, wt, &m->node_name); break;
    case 8: f = "value"; p = read_message(d, p, wt, depth, &*member<V::kTensor>(m->value)); break;
    case 9: f = "metadata"; p = read_message(d, p, wt, depth, &present(m->metadata)); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "Value", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Summary::Image* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "height"; p = read_scalar(d, p, wt, &m->height); break;
    case 2: f = "width"; p = read_scalar(d, p, wt, &m->width); break;
    case 3: f = "colorspace"; p = read_scalar(d, p, wt, &m->colorspace); break;
    case 4: f = "encoded_image_string"; p = read_bytes(d, p, wt, &m->encoded_image_string); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "Image", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, Summary::Audio* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "sample_rate"; p = read_scalar(d, p, wt, &m->sample_rate); break;
    case 2: f = "num_channels"; p = read_scalar(d, p, wt, &m->num_channels); break;
    case 3: f = "length_frames"; p = read_scalar(d, p, wt, &m->length_frames); break;
    case 4: f = "encoded_audio_string"; p = read_bytes(d, p, wt, &m->encoded_audio_string); break;
    case 5: f = "content_type"; p = read_string(d, p, wt, &m->content_type); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "Audio", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, SummaryMetadata* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "plugin_data"; p = read_message(d, p, wt, depth, &present(m->plugin_data)); break;
    case 2: f = "display_name"; p = read_string(d, p, wt, &m->display_name); break;
    case 3: f = "summary_description"; p = read_string(d, p, wt, &m->summary_description); break;
    case 4: f = "data_class"; p = read_scalar(d, p, wt, &m->data_class); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "SummaryMetadata", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, SummaryMetadata::PluginData* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "plugin_name"; p = read_string(d, p, wt, &m->plugin_name); break;
    case 2: f = "content"; p = read_bytes(d, p, wt, &m->content); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "PluginData", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, SourceMetadata* m) {
  if (k.field() != 1) return wire::skip_field(d, p, k, depth);
  return field_result(d, read_string(d, p, k.wire_type(), &m->writer), "SourceMetadata", "writer");
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, LogMessage* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "level"; p = read_scalar(d, p, wt, &m->level); break;
    case 2: f = "message"; p = read_string(d, p, wt, &m->message); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "LogMessage", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, SessionLog* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "status"; p = read_scalar(d, p, wt, &m->status); break;
    case 2: f = "checkpoint_path"; p = read_string(d, p, wt, &m->checkpoint_path); break;
    case 3: f = "msg"; p = read_string(d, p, wt, &m->msg); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "SessionLog", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, TaggedRunMetadata* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "tag"; p = read_string(d, p, wt, &m->tag); break;
    case 2: f = "run_metadata"; p = read_bytes(d, p, wt, &m->run_metadata); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "TaggedRunMetadata", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, HistogramProto* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "min"; p = read_scalar(d, p, wt, &m->min); break;
    case 2: f = "max"; p = read_scalar(d, p, wt, &m->max); break;
    case 3: f = "num"; p = read_scalar(d, p, wt, &m->num); break;
    case 4: f = "sum"; p = read_scalar(d, p, wt, &m->sum); break;
    case 5: f = "sum_squares"; p = read_scalar(d, p, wt, &m->sum_squares); break;
    case 6: f = "bucket_limit"; p = read_repeated_number(d, p, wt, &m->bucket_limit); break;
    case 7: f = "bucket"; p = read_repeated_number(d, p, wt, &m->bucket); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "HistogramProto", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, TensorProto* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "dtype"; p = read_scalar(d, p, wt, &m->dtype); break;
    case 2: f = "tensor_shape"; p = read_message(d, p, wt, depth, &present(m->tensor_shape)); break;
    case 3: f = "version_number"; p = read_scalar(d, p, wt, &m->version_number); break;
    case 4: f = "tensor_content"; p = read_bytes(d, p, wt, &m->tensor_content); break;
    case 5: f = "float_val"; p = read_repeated_number(d, p, wt, &m->float_val); break;
    case 6: f = "double_val"; p = read_repeated_number(d, p, wt, &m->double_val); break;
    case 7: f = "int_val"; p = read_repeated_number(d, p, wt, &m->int_val); break;
    case 8: f = "string_val"; p = read_repeated_bytes(d, p, wt, &m->string_val); break;
    case 9: f = "scomplex_val"; p = read_repeated_number(d, p, wt, &m->scomplex_val); break;
    case 10: f = "int64_val"; p = read_repeated_number(d, p, wt, &m->int64_val); break;
    case 11: f = "bool_val"; p = read_repeated_number(d, p, wt, &m->bool_val); break;
    case 12: f = "dcomplex_val"; p = read_repeated_number(d, p, wt, &m->dcomplex_val); break;
    case 13: f = "half_val"; p = read_repeated_number(d, p, wt, &m->half_val); break;
    case 14: f = "resource_handle_val"; p = read_repeated_message(d, p, wt, depth, &m->resource_handle_val); break;
    case 15: f = "variant_val"; p = read_repeated_message(d, p, wt, depth, &m->variant_val); break;
    case 16: f = "uint32_val"; p = read_repeated_number(d, p, wt, &m->uint32_val); break;
    case 17: f = "uint64_val"; p = read_repeated_number(d, p, wt, &m->uint64_val); break;
    case 18: f = "float8_val"; p = read_bytes(d, p, wt, &m->float8_val); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "TensorProto", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, TensorShapeProto* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 2: f = "dim"; p = read_repeated_message(d, p, wt, depth, &m->dim); break;
    case 3: f = "unknown_rank"; p = read_scalar(d, p, wt, &m->unknown_rank); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "TensorShapeProto", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, TensorShapeProto::Dim* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "size"; p = read_scalar(d, p, wt, &m->size); break;
    case 2: f = "name"; p = read_string(d, p, wt, &m->name); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "Dim", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, ResourceHandleProto* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "device"; p = read_string(d, p, wt, &m->device); break;
    case 2: f = "container"; p = read_string(d, p, wt, &m->container); break;
    case 3: f = "name"; p = read_string(d, p, wt, &m->name); break;
    case 4: f = "hash_code"; p = read_scalar(d, p, wt, &m->hash_code); break;
    case 5: f = "maybe_type_name"; p = read_string(d, p, wt, &m->maybe_type_name); break;
    case 6: f = "dtypes_and_shapes"; p = read_repeated_message(d, p, wt, depth, &m->dtypes_and_shapes); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "ResourceHandleProto", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, ResourceHandleProto::DtypeAndShape* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "dtype"; p = read_scalar(d, p, wt, &m->dtype); break;
    case 2: f = "shape"; p = read_message(d, p, wt, depth, &present(m->shape)); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "DtypeAndShape", f);
}

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, VariantTensorDataProto* m) {
  const WireType wt = k.wire_type();
  const char* f;
  switch (k.field()) {
    case 1: f = "type_name"; p = read_string(d, p, wt, &m->type_name); break;
    case 2: f = "metadata"; p = read_bytes(d, p, wt, &m->metadata); break;
    case 3: f = "tensors"; p = read_repeated_message(d, p, wt, depth, &m->tensors); break;
    default: return wire::skip_field(d, p, k, depth);
  }
  return field_result(d, p, "VariantTensorDataProto", f);
}

// Reads a whole payload as the fields of *m, with the full nesting budget.
template <class M>
Result<Unit, DecodeError> merge_top(const uint8_t* data, size_t size, M* m) {
  // A null pointer is the end of the loop's failure signal, so an empty
  // input gets a real address.
  static const uint8_t kEmpty = 0;
  if (size == 0) data = &kEmpty;
  Decoder d(data + size);
  if (merge_fields(d, data, data + size, wire::kRecursionLimit, m) == nullptr) return d.take_error();
  return Unit{};
}

template <class M>
Result<M, DecodeError> decode_top(const uint8_t* data, size_t size) {
  M m;
  auto r = merge_top(data, size, &m);
  if (!r) return std::move(r).error();
  return m;
}

// An Event being decoded over an earlier one: notes whether any member of
// the oneof `what` turned up, since a Summary kept from the earlier event
// for its memory must go when none did.
struct ReusedEvent {
  Event* event;
  bool what_seen = false;
};

const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, ReusedEvent* m) {
  m->what_seen |= k.field() >= 3 && k.field() <= 9;
  return merge_field(d, p, k, depth, m->event);
}

}  // namespace

size_t encoded_len(const Event& event) { return body_len(event); }

Result<Unit, EncodeError> encode(const Event& event, std::string& out) { return encode_into(event, out); }

uint8_t* put_event(uint8_t* p, const Event& event) { return put(p, event); }

Result<Event, DecodeError> decode(const uint8_t* data, size_t size) { return decode_top<Event>(data, size); }

Result<Unit, DecodeError> decode_into(const uint8_t* data, size_t size, Event& event) {
  // Back to the defaults field by field; a Summary stays, emptied, so that
  // its vector keeps its capacity for the values of this record.
  event.wall_time = 0;
  event.step = 0;
  event.source_metadata.reset();
  if (event.what.index() == Event::kSummary) {
    std::get<Event::kSummary>(event.what).value.clear();
  } else if (event.what.index() != Event::kNone) {
    event.what.emplace<Event::kNone>();
  }
  ReusedEvent reused{&event};
  auto r = merge_top(data, size, &reused);
  if (r && !reused.what_seen) event.what.emplace<Event::kNone>();
  return r;
}

// Field by field as body_len and put lay out an Event with a Summary of one
// Value: wall_time (1) and step (2) left out at zero, summary (5) > value (1)
// > tag (1, left out when empty) and simple_value (2, always written).
namespace {

size_t scalar_value_len(std::string_view tag) {
  return (tag.empty() ? 0 : len_delimited(1, tag.size())) + key_size(2) + 4;
}

size_t scalar_summary_len(std::string_view tag) { return len_delimited(1, scalar_value_len(tag)); }

}  // namespace

size_t scalar_event_len(double wall_time, int64_t step, std::string_view tag) {
  return len_double(1, wall_time) + len_varint(2, as_varint(step)) + len_delimited(5, scalar_summary_len(tag));
}

uint8_t* put_scalar_event(uint8_t* p, double wall_time, int64_t step, std::string_view tag, float value) {
  p = put_double(p, 1, wall_time);
  p = put_varint(p, 2, as_varint(step));
  p = put_key(p, 5, WireType::LengthDelimited);
  p = wire::put_varint(p, scalar_summary_len(tag));
  p = put_key(p, 1, WireType::LengthDelimited);
  p = wire::put_varint(p, scalar_value_len(tag));
  if (!tag.empty()) {
    p = put_key(p, 1, WireType::LengthDelimited);
    p = wire::put_varint(p, tag.size());
    std::memcpy(p, tag.data(), tag.size());
    p += tag.size();
  }
  return put_float(p, 2, value, /*always=*/true);
}

template <class M>
size_t encoded_len(const M& m) {
  return body_len(m);
}

template <class M>
Result<Unit, EncodeError> encode(const M& m, std::string& out) {
  return encode_into(m, out);
}

template <class M>
Result<M, DecodeError> decode_message(const uint8_t* data, size_t size) {
  return decode_top<M>(data, size);
}

#define PLOTWICK_MESSAGE_OPS(M)                                       \
  template size_t encoded_len<M>(const M&);                           \
  template Result<Unit, EncodeError> encode<M>(const M&, std::string&); \
  template Result<M, DecodeError> decode_message<M>(const uint8_t*, size_t);

PLOTWICK_MESSAGE_OPS(Event)
PLOTWICK_MESSAGE_OPS(Summary)
PLOTWICK_MESSAGE_OPS(Summary::Value)
PLOTWICK_MESSAGE_OPS(Summary::Image)
PLOTWICK_MESSAGE_OPS(Summary::Audio)
PLOTWICK_MESSAGE_OPS(SummaryMetadata)
PLOTWICK_MESSAGE_OPS(SummaryMetadata::PluginData)
PLOTWICK_MESSAGE_OPS(SourceMetadata)
PLOTWICK_MESSAGE_OPS(LogMessage)
PLOTWICK_MESSAGE_OPS(SessionLog)
PLOTWICK_MESSAGE_OPS(TaggedRunMetadata)
PLOTWICK_MESSAGE_OPS(HistogramProto)
PLOTWICK_MESSAGE_OPS(TensorProto)
PLOTWICK_MESSAGE_OPS(TensorShapeProto)
PLOTWICK_MESSAGE_OPS(TensorShapeProto::Dim)
PLOTWICK_MESSAGE_OPS(ResourceHandleProto)
PLOTWICK_MESSAGE_OPS(ResourceHandleProto::DtypeAndShape)
PLOTWICK_MESSAGE_OPS(VariantTensorDataProto)
#undef PLOTWICK_MESSAGE_OPS

}  // namespace plotwick::tb
