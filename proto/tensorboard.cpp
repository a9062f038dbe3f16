/*
 * Describes the event-file messages as compile-time schemas and builds the Event encoders and
 * decoders on them. General calls hand a message to the codec, which walks its schema; decode_into
 * does the same over an Event kept from an earlier record, with a wrapper that watches the oneof.
 * Scalar events have a shorter path: sizes are worked out from the innermost message outwards,
 * then the bytes are written front to back without an Event being built. That path takes its field
 * descriptions from the same schemas, and static assertions tie the readers' key constants to
 * them.
 */
#include "proto/tensorboard.h"

#include <string_view>

#include "proto/codec.h"

namespace plotwick::tb {

// VariantTensorDataProto is still incomplete where the header declares TensorProto, and each holds
// a vector of the other. Here both are complete, so the two comparisons can call each other.
// Floating-point elements compare as usual: a tensor with a NaN in float_val is not equal to its
// own copy.
bool TensorProto::operator==(const TensorProto&) const = default;
bool VariantTensorDataProto::operator==(const VariantTensorDataProto&) const = default;

// ===================== schemas =====================
//
// Each message once: its name as error paths show it, then its fields in
// ascending number (the order they are written in), as in its .proto file;
// proto/codec.h derives sizes, bytes and decoding from this. To add a
// message: declare its struct (here in tensorboard.h, or in a header of its
// own such as hparams.h, with a .cpp like this one that includes
// proto/codec.h); write its `constexpr auto schema(const M*)` in namespace
// plotwick::tb (or the message's own namespace); add PLOTWICK_MESSAGE_OPS(M)
// to that file's list at the end. proto/codec.h lists the member types a
// field may have; a map<K, V> field is a std::vector of an entry message
// with key = 1 and value = 2.

using codec::Bytes;
using codec::field;
using codec::message;
using codec::oneof;
using codec::Text;

// Three alternatives of `what` are std::string, so only the index tells a file version from the
// two graph payloads. The graphs stay undecoded bytes; marking them Text would subject them to the
// UTF-8 check.
constexpr auto schema(const Event*) {
  using E = Event;
  return message("Event",
                 field<1, &E::wall_time>("wall_time"),
                 field<2, &E::step>("step"),
                 oneof<3, &E::what, E::kFileVersion, Text>("what"),
                 oneof<4, &E::what, E::kGraphDef, Bytes>("what"),
                 oneof<5, &E::what, E::kSummary>("what"),
                 oneof<6, &E::what, E::kLogMessage>("what"),
                 oneof<7, &E::what, E::kSessionLog>("what"),
                 oneof<8, &E::what, E::kTaggedRunMetadata>("what"),
                 oneof<9, &E::what, E::kMetaGraphDef, Bytes>("what"),
                 field<10, &E::source_metadata>("source_metadata"));
}

constexpr auto schema(const Summary*) { return message("Summary", field<1, &Summary::value>("value")); }

// Index and field number differ in this oneof, as node_name has number 7: kTensor is index 6 but
// field 8. A simple_value of 0 is still written, as 15 00 00 00 00, because a set oneof member has
// presence.
constexpr auto schema(const Summary::Value*) {
  using V = Summary::Value;
  return message("Value",
                 field<1, &V::tag, Text>("tag"),
                 oneof<2, &V::value, V::kSimpleValue>("value"),
                 oneof<3, &V::value, V::kObsoleteOldStyleHistogram, Bytes>("value"),
                 oneof<4, &V::value, V::kImage>("value"),
                 oneof<5, &V::value, V::kHisto>("value"),
                 oneof<6, &V::value, V::kAudio>("value"),
                 field<7, &V::node_name, Text>("node_name"),
                 oneof<8, &V::value, V::kTensor>("value"),
                 field<9, &V::metadata>("metadata"));
}

constexpr auto schema(const Summary::Image*) {
  using I = Summary::Image;
  return message("Image",
                 field<1, &I::height>("height"),
                 field<2, &I::width>("width"),
                 field<3, &I::colorspace>("colorspace"),
                 field<4, &I::encoded_image_string, Bytes>("encoded_image_string"));
}

constexpr auto schema(const Summary::Audio*) {
  using A = Summary::Audio;
  return message("Audio",
                 field<1, &A::sample_rate>("sample_rate"),
                 field<2, &A::num_channels>("num_channels"),
                 field<3, &A::length_frames>("length_frames"),
                 field<4, &A::encoded_audio_string, Bytes>("encoded_audio_string"),
                 field<5, &A::content_type, Text>("content_type"));
}

constexpr auto schema(const SummaryMetadata*) {
  using S = SummaryMetadata;
  return message("SummaryMetadata",
                 field<1, &S::plugin_data>("plugin_data"),
                 field<2, &S::display_name, Text>("display_name"),
                 field<3, &S::summary_description, Text>("summary_description"),
                 field<4, &S::data_class>("data_class"));
}

// The content must be Bytes, since it may be a serialized message such as the result of
// hparams::encode_plugin_data. A length of 200 inside it is the varint C8 01, which is not valid
// UTF-8.
constexpr auto schema(const SummaryMetadata::PluginData*) {
  using P = SummaryMetadata::PluginData;
  return message("PluginData",
                 field<1, &P::plugin_name, Text>("plugin_name"),
                 field<2, &P::content, Bytes>("content"));
}

constexpr auto schema(const SourceMetadata*) {
  return message("SourceMetadata", field<1, &SourceMetadata::writer, Text>("writer"));
}

constexpr auto schema(const LogMessage*) {
  return message("LogMessage",
                 field<1, &LogMessage::level>("level"),
                 field<2, &LogMessage::message, Text>("message"));
}

constexpr auto schema(const SessionLog*) {
  return message("SessionLog",
                 field<1, &SessionLog::status>("status"),
                 field<2, &SessionLog::checkpoint_path, Text>("checkpoint_path"),
                 field<3, &SessionLog::msg, Text>("msg"));
}

// The run metadata is carried as raw bytes, so its own structure is not checked when an event is
// decoded.
constexpr auto schema(const TaggedRunMetadata*) {
  return message("TaggedRunMetadata",
                 field<1, &TaggedRunMetadata::tag, Text>("tag"),
                 field<2, &TaggedRunMetadata::run_metadata, Bytes>("run_metadata"));
}

// The two bucket lists are coded independently, and no step here compares their lengths.
constexpr auto schema(const HistogramProto*) {
  using H = HistogramProto;
  return message("HistogramProto",
                 field<1, &H::min>("min"),
                 field<2, &H::max>("max"),
                 field<3, &H::num>("num"),
                 field<4, &H::sum>("sum"),
                 field<5, &H::sum_squares>("sum_squares"),
                 field<6, &H::bucket_limit>("bucket_limit"),
                 field<7, &H::bucket>("bucket"));
}

// Nothing here ties dtype to the list that holds the elements. Tensors can nest through
// variant_val, whose messages hold tensors again, so decoding depth matters for this type. From
// number 16 on a key takes two bytes: uint32_val starts with 82 01, from 16 << 3 | 2 = 130.
constexpr auto schema(const TensorProto*) {
  using T = TensorProto;
  return message("TensorProto",
                 field<1, &T::dtype>("dtype"),
                 field<2, &T::tensor_shape>("tensor_shape"),
                 field<3, &T::version_number>("version_number"),
                 field<4, &T::tensor_content, Bytes>("tensor_content"),
                 field<5, &T::float_val>("float_val"),
                 field<6, &T::double_val>("double_val"),
                 field<7, &T::int_val>("int_val"),
                 field<8, &T::string_val, Bytes>("string_val"),
                 field<9, &T::scomplex_val>("scomplex_val"),
                 field<10, &T::int64_val>("int64_val"),
                 field<11, &T::bool_val>("bool_val"),
                 field<12, &T::dcomplex_val>("dcomplex_val"),
                 field<13, &T::half_val>("half_val"),
                 field<14, &T::resource_handle_val>("resource_handle_val"),
                 field<15, &T::variant_val>("variant_val"),
                 field<16, &T::uint32_val>("uint32_val"),
                 field<17, &T::uint64_val>("uint64_val"),
                 field<18, &T::float8_val, Bytes>("float8_val"));
}

// The numbers start at 2, so the first possible key is 12 (hex), not 0A. A shape with no dims and
// a known rank has an empty body; TensorProto's optional keeps it apart from a missing shape.
constexpr auto schema(const TensorShapeProto*) {
  using S = TensorShapeProto;
  return message("TensorShapeProto",
                 field<2, &S::dim>("dim"),
                 field<3, &S::unknown_rank>("unknown_rank"));
}

// A negative size is a ten-byte varint, as for every protobuf int64, so -1 takes eleven bytes with
// its key.
constexpr auto schema(const TensorShapeProto::Dim*) {
  using D = TensorShapeProto::Dim;
  return message("Dim", field<1, &D::size>("size"), field<2, &D::name, Text>("name"));
}

// The dtypes_and_shapes entries are messages of their own, each with an optional shape, which
// leads back to the TensorShapeProto schema.
constexpr auto schema(const ResourceHandleProto*) {
  using R = ResourceHandleProto;
  return message("ResourceHandleProto",
                 field<1, &R::device, Text>("device"),
                 field<2, &R::container, Text>("container"),
                 field<3, &R::name, Text>("name"),
                 field<4, &R::hash_code>("hash_code"),
                 field<5, &R::maybe_type_name, Text>("maybe_type_name"),
                 field<6, &R::dtypes_and_shapes>("dtypes_and_shapes"));
}

constexpr auto schema(const ResourceHandleProto::DtypeAndShape*) {
  using D = ResourceHandleProto::DtypeAndShape;
  return message("DtypeAndShape", field<1, &D::dtype>("dtype"), field<2, &D::shape>("shape"));
}

constexpr auto schema(const VariantTensorDataProto*) {
  using V = VariantTensorDataProto;
  return message("VariantTensorDataProto",
                 field<1, &V::type_name, Text>("type_name"),
                 field<2, &V::metadata, Bytes>("metadata"),
                 field<3, &V::tensors>("tensors"));
}

// ===================== the Event operations =====================

namespace {

// An Event being decoded over an earlier one: notes whether any member of
// the oneof `what` turned up, since a Summary kept from the earlier event
// for its memory must go when none did.
struct ReusedEvent {
  // Borrowed: the Event must outlive the decoding call.
  Event* event;
  bool what_seen = false;
};

// Overload that merge_top reaches through the type of its target, ReusedEvent. It records whether
// the field belongs to `what`, then lets the codec's own merge_field store the value in the
// wrapped Event.
const uint8_t* merge_field(wire::Decoder& d, const uint8_t* p, wire::FieldKey k, int depth, ReusedEvent* m) {
  // Bit n is set for each field number n of the oneof. With numbers 3 to 9 the mask is 3F8 (hex).
  constexpr uint64_t kWhat = codec::oneof_numbers<Event, &Event::what>();
  // The bound comes first because shifting a 64-bit value by 64 or more is undefined, and field
  // numbers on the wire can be far larger. Field 5 shifts 3F8 down to 1F, whose low bit is set;
  // field 10 shifts it to 0. The |= keeps an earlier hit when later fields are not in the oneof.
  m->what_seen |= k.field() < 64 && ((kWhat >> k.field()) & 1) != 0;
  return codec::merge_field(d, p, k, depth, m->event);
}

}  // namespace

size_t encoded_len(const Event& event) { return codec::body_len(event); }

Result<Unit, EncodeError> encode(const Event& event, std::string& out) { return codec::encode_into(event, out); }

// The caller must provide room for encoded_len(event) bytes at `p`, as no capacity is passed in.
uint8_t* put_event(uint8_t* p, const Event& event) { return codec::put_message(p, codec::body_len(event), event); }

Result<Event, DecodeError> decode(const uint8_t* data, size_t size) { return decode_message<Event>(data, size); }

// Decoding merges fields into what is already there, and a field absent from the payload is never
// touched. Each member must therefore be reset first, or values of the previous record would show
// through. A member added to Event needs its reset here too.
Result<Unit, DecodeError> decode_into(const uint8_t* data, size_t size, Event& event) {
  // Back to the defaults field by field; a Summary stays, emptied, so that
  // its vector keeps its capacity for the values of this record.
  event.wall_time = 0;
  event.step = 0;
  event.source_metadata.reset();
  // Clearing destroys the old Values but keeps the vector's storage. Any other alternative has no
  // memory worth keeping here and is dropped.
  if (event.what.index() == Event::kSummary) {
    std::get<Event::kSummary>(event.what).value.clear();
  } else if (event.what.index() != Event::kNone) {
    event.what.emplace<Event::kNone>();
  }
  ReusedEvent reused{&event};
  auto r = codec::merge_top(data, size, &reused);
  // Without this, a record holding only a step, decoded after a scalar record, would end up with
  // an empty Summary where decode() gives kNone. A record that does carry an empty Summary sets
  // what_seen and keeps it. After a failure the event is left as it is, since it may not be read
  // anyway.
  if (r && !reused.what_seen) event.what.emplace<Event::kNone>();
  return r;
}

// The writer's hot path, field by field as the Event schema lays out an Event
// with a Summary of one Value holding a simple_value.
namespace {

using Value = Summary::Value;
// These descriptors come from the schemas at compile time, so a changed number or type reaches the
// hot path as well. Summary and its values are needed only as types, to size and write their key
// and length prefixes.
constexpr auto kWallTime = codec::field_of<Event, &Event::wall_time>();
constexpr auto kStep = codec::field_of<Event, &Event::step>();
using SummaryField = decltype(codec::field_of<Event, &Event::what, Event::kSummary>());
using ValuesField = decltype(codec::field_of<Summary, &Summary::value>());
constexpr auto kTag = codec::field_of<Value, &Value::tag>();
constexpr auto kSimpleValue = codec::field_of<Value, &Value::value, Value::kSimpleValue>();

struct ScalarSizes {
  // Without the Value's own key and length, which is the number its length prefix must hold.
  size_t value;    // the Value's fields
  size_t summary;  // the Summary's: the Value with its key and length
  size_t event;
};

// Works from the inside out, since each length prefix depends on the size of what it encloses. For
// tag "loss", step 5 and a nonzero wall time, the Value is 6 + 5 = 11 bytes, the Summary 1 + 1 +
// 11 = 13, and the Event 9 + 2 + 15 = 26.
inline ScalarSizes scalar_sizes(double wall_time, int64_t step, std::string_view tag) {
  ScalarSizes s;
  // The 0.0f only stands for some float: a set oneof member is written even at zero, so its size
  // is five bytes whatever the value. The tag is different, as an empty one takes no bytes.
  s.value = kTag.value_len(tag) + kSimpleValue.value_len(0.0f);
  s.summary = codec::delimited_len<ValuesField>(s.value);
  s.event = kWallTime.value_len(wall_time) + kStep.value_len(step) + codec::delimited_len<SummaryField>(s.summary);
  return s;
}

// Front to back, as the sizes are known: each field through its own writer,
// which writes back from where the field ends.
template <class F, class T>
uint8_t* put_ahead(const F& f, uint8_t* p, const T& v) {
  // A field omitted at its default has length 0, so `end` equals `p` and the next field starts at
  // the same place.
  uint8_t* end = p + f.value_len(v);
  f.put_value(end, v);
  return end;
}

}  // namespace

// Does not take the value, because no float changes the length.
size_t scalar_event_len(double wall_time, int64_t step, std::string_view tag) {
  return scalar_sizes(wall_time, step, tag).event;
}

// The buffer must hold scalar_event_len bytes for the same wall time, step and tag. The calls
// follow ascending field numbers at each level, which is what makes the bytes match encode().
uint8_t* put_scalar_event(uint8_t* p, double wall_time, int64_t step, std::string_view tag, float value) {
  // The sizes must be known before the first prefix is written, because the lengths precede their
  // contents.
  const ScalarSizes s = scalar_sizes(wall_time, step, tag);
  p = put_ahead(kWallTime, p, wall_time);
  p = put_ahead(kStep, p, step);
  // For the "loss" example the two prefixes are 2A 0D and 0A 0B: Summary in Event with length 13,
  // then Value in Summary with length 11. They are followed by exactly that many bytes, so nothing
  // has to be patched afterwards.
  p = codec::put_delimited_prefix<SummaryField>(p, s.summary);
  p = codec::put_delimited_prefix<ValuesField>(p, s.value);
  p = put_ahead(kTag, p, tag);
  return put_ahead(kSimpleValue, p, value);
}

// The scalar readers' keys (tensorboard.h) are the schema's.
namespace {
// Gives a field's key as the schema derives it. The default index means a plain member; for a
// oneof member the variant index must be passed, as the member pointer alone does not say which
// alternative is meant.
template <class M, auto Member, size_t I = std::variant_npos>
constexpr uint32_t key_of() {
  return decltype(codec::field_of<M, Member, I>())::kKey;
}
using PluginData = SummaryMetadata::PluginData;
// A mismatch stops the build, where otherwise the readers would look for keys that the encoder no
// longer writes. For example, the Summary's key is 5 << 3 | 2 = 42 on both sides.
static_assert(keys::kEventWallTime == key_of<Event, &Event::wall_time>());
static_assert(keys::kEventStep == key_of<Event, &Event::step>());
static_assert(keys::kEventSummary == key_of<Event, &Event::what, Event::kSummary>());
static_assert(keys::kSummaryValue == key_of<Summary, &Summary::value>());
static_assert(keys::kValueTag == key_of<Value, &Value::tag>());
static_assert(keys::kValueSimpleValue == key_of<Value, &Value::value, Value::kSimpleValue>());
static_assert(keys::kValueTensor == key_of<Value, &Value::value, Value::kTensor>());
static_assert(keys::kValueMetadata == key_of<Value, &Value::metadata>());
static_assert(keys::kMetadataPluginData == key_of<SummaryMetadata, &SummaryMetadata::plugin_data>());
static_assert(keys::kPluginDataPluginName == key_of<PluginData, &PluginData::plugin_name>());
static_assert(keys::kPluginDataContent == key_of<PluginData, &PluginData::content>());
static_assert(keys::kTensorDtype == key_of<TensorProto, &TensorProto::dtype>());
static_assert(keys::kTensorShape == key_of<TensorProto, &TensorProto::tensor_shape>());
static_assert(keys::kTensorContent == key_of<TensorProto, &TensorProto::tensor_content>());
// These two also pin the packed form: float_val has wire type 2 and key 42, where single unpacked
// floats would have type 5 and key 45.
static_assert(keys::kTensorFloatVal == key_of<TensorProto, &TensorProto::float_val>());
static_assert(keys::kTensorDoubleVal == key_of<TensorProto, &TensorProto::double_val>());
}  // namespace

// Comes after the schemas, which the operations for each type are built from. The header gives no
// bodies for these templates, so other source files rely on a message being listed here.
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

}  // namespace plotwick::tb
