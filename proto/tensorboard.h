// The messages of the protobuf package `tensorboard` that event files carry,
// with their wire encoding and decoding (proto3 rules; hand-written so that
// decode errors carry exact descriptions and field paths).
//
// Strings and bytes fields are both std::string (bytes fields may hold any
// byte; string fields are checked for UTF-8 when decoded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace plotwick::tb {

// A message held on the heap with value semantics: copies are deep and ==
// compares contents. Large oneof members live in one so that a value holding
// a small member (a float, say) stays small. A default Box holds a default T;
// a moved-from Box is empty and may only be assigned to or destroyed.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor): a T converts to its Box
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) *this = Box(other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  bool operator==(const Box& other) const { return *p_ == *other.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct TensorShapeProto {
  struct Dim {
    int64_t size = 0;
    std::string name;
    bool operator==(const Dim&) const = default;
  };
  std::vector<Dim> dim;
  bool unknown_rank = false;
  bool operator==(const TensorShapeProto&) const = default;
};

struct ResourceHandleProto {
  struct DtypeAndShape {
    int32_t dtype = 0;
    std::optional<TensorShapeProto> shape;
    bool operator==(const DtypeAndShape&) const = default;
  };
  std::string device;
  std::string container;
  std::string name;
  uint64_t hash_code = 0;
  std::string maybe_type_name;
  std::vector<DtypeAndShape> dtypes_and_shapes;
  bool operator==(const ResourceHandleProto&) const = default;
};

// TensorFlow's DataType values that event files carry (TensorProto::dtype).
enum DataType : int32_t {
  DT_FLOAT = 1, DT_DOUBLE = 2, DT_INT32 = 3, DT_UINT8 = 4, DT_INT16 = 5, DT_INT8 = 6, DT_STRING = 7,
  DT_COMPLEX64 = 8, DT_INT64 = 9, DT_BOOL = 10, DT_BFLOAT16 = 14, DT_UINT16 = 17, DT_COMPLEX128 = 18,
  DT_HALF = 19, DT_UINT32 = 22, DT_UINT64 = 23,
};
// Each DataType above with numpy's name for its elements (strings are
// numpy's "object"; "bfloat16" has no numpy type but is named all the same).
struct DataTypeName {
  DataType type;
  const char* name;
};
inline constexpr DataTypeName kDataTypeNames[] = {
    {DT_FLOAT, "float32"},         {DT_DOUBLE, "float64"}, {DT_INT32, "int32"},       {DT_UINT8, "uint8"},
    {DT_INT16, "int16"},           {DT_INT8, "int8"},      {DT_STRING, "object"},     {DT_COMPLEX64, "complex64"},
    {DT_INT64, "int64"},           {DT_BOOL, "bool"},      {DT_BFLOAT16, "bfloat16"}, {DT_UINT16, "uint16"},
    {DT_COMPLEX128, "complex128"}, {DT_HALF, "float16"},   {DT_UINT32, "uint32"},     {DT_UINT64, "uint64"},
};

struct VariantTensorDataProto;

struct TensorProto {
  int32_t dtype = 0;
  std::optional<TensorShapeProto> tensor_shape;
  int32_t version_number = 0;
  std::string tensor_content;
  std::vector<float> float_val;
  std::vector<double> double_val;
  std::vector<int32_t> int_val;
  std::vector<std::string> string_val;
  std::vector<float> scomplex_val;
  std::vector<int64_t> int64_val;
  std::vector<uint8_t> bool_val;  // each element 0 or 1
  std::vector<double> dcomplex_val;
  std::vector<int32_t> half_val;
  std::vector<ResourceHandleProto> resource_handle_val;
  std::vector<VariantTensorDataProto> variant_val;
  std::vector<uint32_t> uint32_val;
  std::vector<uint64_t> uint64_val;
  std::string float8_val;
  bool operator==(const TensorProto&) const;
};

struct VariantTensorDataProto {
  std::string type_name;
  std::string metadata;
  std::vector<TensorProto> tensors;
  bool operator==(const VariantTensorDataProto&) const;  // defaulted in the .cpp: clang 14 crashes on it here
};

struct HistogramProto {
  double min = 0;
  double max = 0;
  double num = 0;
  double sum = 0;
  double sum_squares = 0;
  std::vector<double> bucket_limit;
  std::vector<double> bucket;
  bool operator==(const HistogramProto&) const = default;
};

struct SummaryMetadata {
  struct PluginData {
    std::string plugin_name;
    std::string content;
    bool operator==(const PluginData&) const = default;
  };
  std::optional<PluginData> plugin_data;
  std::string display_name;
  std::string summary_description;
  int32_t data_class = 0;
  bool operator==(const SummaryMetadata&) const = default;
};

struct Summary {
  struct Image {
    int32_t height = 0;
    int32_t width = 0;
    int32_t colorspace = 0;
    std::string encoded_image_string;
    bool operator==(const Image&) const = default;
  };
  struct Audio {
    float sample_rate = 0;
    int64_t num_channels = 0;
    int64_t length_frames = 0;
    std::string encoded_audio_string;
    std::string content_type;
    bool operator==(const Audio&) const = default;
  };
  struct Value {
    // Indices of the oneof `value` alternatives (declaration order).
    enum : size_t { kNone, kSimpleValue, kObsoleteOldStyleHistogram, kImage, kHisto, kAudio, kTensor };
    using Member = std::variant<std::monostate, float, std::string, Box<Image>, Box<HistogramProto>, Box<Audio>,
                                Box<TensorProto>>;

    std::string tag;
    Member value;
    std::string node_name;
    std::optional<SummaryMetadata> metadata;
    bool operator==(const Value&) const = default;
  };
  std::vector<Value> value;
  bool operator==(const Summary&) const = default;
};

struct SourceMetadata {
  std::string writer;
  bool operator==(const SourceMetadata&) const = default;
};

struct LogMessage {
  int32_t level = 0;
  std::string message;
  bool operator==(const LogMessage&) const = default;
};

struct SessionLog {
  int32_t status = 0;
  std::string checkpoint_path;
  std::string msg;
  bool operator==(const SessionLog&) const = default;
};

struct TaggedRunMetadata {
  std::string tag;
  std::string run_metadata;
  bool operator==(const TaggedRunMetadata&) const = default;
};

struct Event {
  // Indices of the oneof `what` alternatives (declaration order).
  enum : size_t {
    kNone, kFileVersion, kGraphDef, kSummary, kLogMessage, kSessionLog, kTaggedRunMetadata, kMetaGraphDef
  };
  using What = std::variant<std::monostate, std::string, std::string, Summary, LogMessage, SessionLog,
                            TaggedRunMetadata, std::string>;

  double wall_time = 0;
  int64_t step = 0;
  What what;
  std::optional<SourceMetadata> source_metadata;
  bool operator==(const Event&) const = default;
};

// Exactly the number of bytes that encode() appends.
size_t encoded_len(const Event& event);

// Appends the encoding of `event` to `out`. Fails only when `out` cannot grow
// by encoded_len(event) bytes; then nothing is appended.
[[nodiscard]] Result<Unit, EncodeError> encode(const Event& event, std::string& out);

// Writes exactly encoded_len(event) bytes at `p` and returns the end.
uint8_t* put_event(uint8_t* p, const Event& event);

// Decodes one whole record payload. No partly decoded event is ever returned.
[[nodiscard]] Result<Event, DecodeError> decode(const uint8_t* data, size_t size);

// The same decoding into an Event that is reused from record to record, so
// that the memory it already holds (the summary's vector of values) serves
// again. On success `event` equals what decode() gives; on failure it holds
// leftovers that must not be used, only decoded into again.
[[nodiscard]] Result<Unit, DecodeError> decode_into(const uint8_t* data, size_t size, Event& event);

// The writer's hot path: an Event holding one summary value with a
// simple_value, encoded without building the Event. Gives exactly the bytes
// that encode() gives for that Event (put_scalar_event writes
// scalar_event_len bytes at `p` and returns the end).
size_t scalar_event_len(double wall_time, int64_t step, std::string_view tag);
uint8_t* put_scalar_event(uint8_t* p, double wall_time, int64_t step, std::string_view tag, float value);

// The keys (field number << 3 | wire type) of the fields a plain scalar
// event is made of, for readers that match them byte for byte;
// tensorboard.cpp checks each against the schema.
namespace keys {
inline constexpr uint32_t kEventWallTime = 1 << 3 | 1;  // fixed64
inline constexpr uint32_t kEventStep = 2 << 3 | 0;      // varint
inline constexpr uint32_t kEventSummary = 5 << 3 | 2;   // length-delimited
inline constexpr uint32_t kSummaryValue = 1 << 3 | 2;
inline constexpr uint32_t kValueTag = 1 << 3 | 2;
inline constexpr uint32_t kValueSimpleValue = 2 << 3 | 5;  // fixed32
inline constexpr uint32_t kValueTensor = 8 << 3 | 2;
inline constexpr uint32_t kValueMetadata = 9 << 3 | 2;
inline constexpr uint32_t kMetadataPluginData = 1 << 3 | 2;
inline constexpr uint32_t kPluginDataPluginName = 1 << 3 | 2;
inline constexpr uint32_t kPluginDataContent = 2 << 3 | 2;
inline constexpr uint32_t kTensorDtype = 1 << 3 | 0;
inline constexpr uint32_t kTensorShape = 2 << 3 | 2;
inline constexpr uint32_t kTensorContent = 4 << 3 | 2;
inline constexpr uint32_t kTensorFloatVal = 5 << 3 | 2;   // packed
inline constexpr uint32_t kTensorDoubleVal = 6 << 3 | 2;  // packed
}  // namespace keys

// The same three operations for every message type M of this header (Event
// included), so that any message can be encoded or decoded on its own.
// decode_message reads `data` as the fields of one M, with the full nesting
// budget that an Event gets.
template <class M>
size_t encoded_len(const M& message);
template <class M>
[[nodiscard]] Result<Unit, EncodeError> encode(const M& message, std::string& out);
template <class M>
[[nodiscard]] Result<M, DecodeError> decode_message(const uint8_t* data, size_t size);

}  // namespace plotwick::tb
