/*
 * Turns hyperparameter messages into protobuf bytes and back through schemas that the codec looks
 * up by message type. An Experiment, SessionStartInfo or SessionEndInfo goes through an
 * encode_plugin_data overload into the shared helper, which sets it as the oneof member of an
 * HParamsPluginData and appends the encoding to a fresh string. Decoding runs the other way and
 * yields the envelope, whose variant index tells which message it held. Nothing keeps state
 * between calls, and the schemas have to precede the code that uses them.
 */
#include "proto/hparams.h"

#include <utility>

#include "proto/codec.h"

namespace plotwick::hparams {

// The schemas, as tensorboard.cpp lays them out: fields in ascending number,
// numbers and types as in the .proto files. Enums are int32_t members.

using tb::codec::field;
using tb::codec::message;
using tb::codec::oneof;
using tb::codec::Text;

// The unnamed pointer parameter only selects the overload by message type; no object is read.
constexpr auto schema(const ListValue*) { return message("ListValue", field<1, &ListValue::values>("values")); }

constexpr auto schema(const Struct*) { return message("Struct", field<1, &Struct::fields>("fields")); }

// Struct and ListValue hold Values again, so this schema is recursive. The variant index decides
// which one field is written: bool_value false gives the two bytes 20 00, while an unset kind
// gives none.
constexpr auto schema(const Value*) {
  using V = Value;
  return message("Value", oneof<1, &V::kind, V::kNullValue>("kind"), oneof<2, &V::kind, V::kNumberValue>("kind"),
                 oneof<3, &V::kind, V::kStringValue, Text>("kind"), oneof<4, &V::kind, V::kBoolValue>("kind"),
                 oneof<5, &V::kind, V::kStructValue>("kind"), oneof<6, &V::kind, V::kListValue>("kind"));
}

// Shared by Struct's fields and SessionStartInfo's hparams, so a change here alters the bytes of
// both.
constexpr auto schema(const StructEntry*) {
  return message("FieldsEntry", field<1, &StructEntry::key, Text>("key"), field<2, &StructEntry::value>("value"));
}

// Under proto3 rules a bound of 0 is not written: {0, 1} takes nine bytes, all for max_value.
constexpr auto schema(const Interval*) {
  return message("Interval", field<1, &Interval::min_value>("min_value"), field<2, &Interval::max_value>("max_value"));
}

// Both domain entries point at the same variant, so at most one of fields 5 and 6 is written.
constexpr auto schema(const HParamInfo*) {
  using H = HParamInfo;
  return message("HParamInfo", field<1, &H::name, Text>("name"), field<2, &H::display_name, Text>("display_name"),
                 field<3, &H::description, Text>("description"), field<4, &H::type>("type"),
                 oneof<5, &H::domain, H::kDomainDiscrete>("domain"), oneof<6, &H::domain, H::kDomainInterval>("domain"),
                 field<7, &H::differs>("differs"));
}

constexpr auto schema(const MetricName*) {
  return message("MetricName", field<1, &MetricName::group, Text>("group"), field<2, &MetricName::tag, Text>("tag"));
}

// Number 2 is unused here. The fields after it must keep their numbers, since those are what the
// bytes carry.
constexpr auto schema(const MetricInfo*) {
  using M = MetricInfo;
  return message("MetricInfo", field<1, &M::name>("name"), field<3, &M::display_name, Text>("display_name"),
                 field<4, &M::description, Text>("description"), field<5, &M::dataset_type>("dataset_type"));
}

constexpr auto schema(const Experiment*) {
  using E = Experiment;
  return message("Experiment", field<1, &E::description, Text>("description"), field<2, &E::user, Text>("user"),
                 field<3, &E::time_created_secs>("time_created_secs"), field<4, &E::hparam_infos>("hparam_infos"),
                 field<5, &E::metric_infos>("metric_infos"), field<6, &E::name, Text>("name"));
}

constexpr auto schema(const SessionStartInfo*) {
  using S = SessionStartInfo;
  return message("SessionStartInfo", field<1, &S::hparams>("hparams"), field<2, &S::model_uri, Text>("model_uri"),
                 field<3, &S::monitor_url, Text>("monitor_url"), field<4, &S::group_name, Text>("group_name"),
                 field<5, &S::start_time_secs>("start_time_secs"));
}

// A status of kStatusUnknown is 0 and is left out, so a reader cannot tell it from one never set.
constexpr auto schema(const SessionEndInfo*) {
  return message("SessionEndInfo", field<1, &SessionEndInfo::status>("status"),
                 field<2, &SessionEndInfo::end_time_secs>("end_time_secs"));
}

// The variant index is one less than the field number: kExperiment is 1 and goes out as field 2.
constexpr auto schema(const HParamsPluginData*) {
  using P = HParamsPluginData;
  return message("HParamsPluginData", field<1, &P::version>("version"), oneof<2, &P::data, P::kExperiment>("data"),
                 oneof<3, &P::data, P::kSessionStartInfo>("data"), oneof<4, &P::data, P::kSessionEndInfo>("data"));
}

namespace {

template <size_t I, class T>
std::string plugin_data(T data) {
  // The version stays 0 and so adds no bytes. A SessionEndInfo with status 1 and no end time
  // becomes 22 02 08 01: the key of field 4, length 2, then the status.
  HParamsPluginData p;
  p.data.emplace<I>(std::move(data));
  std::string out;
  // Only a string past max_size() fails, which these few fields never reach.
  (void)tb::codec::encode_into(p, out);
  return out;
}

}  // namespace

std::string encode_plugin_data(Experiment data) { return plugin_data<HParamsPluginData::kExperiment>(std::move(data)); }
std::string encode_plugin_data(SessionStartInfo data) {
  return plugin_data<HParamsPluginData::kSessionStartInfo>(std::move(data));
}
std::string encode_plugin_data(SessionEndInfo data) {
  return plugin_data<HParamsPluginData::kSessionEndInfo>(std::move(data));
}

// Success does not mean that a message is present: a payload with none of fields 2 to 4, an empty
// one included, leaves `data` at kNone.
Result<HParamsPluginData, DecodeError> decode_plugin_data(const uint8_t* data, size_t size) {
  return tb::decode_message<HParamsPluginData>(data, size);
}

}  // namespace plotwick::hparams

namespace plotwick::tb {

// The header only declares the templates, in plotwick::tb, hence the change of namespace.
PLOTWICK_MESSAGE_OPS(hparams::HParamsPluginData)
PLOTWICK_MESSAGE_OPS(hparams::Experiment)
PLOTWICK_MESSAGE_OPS(hparams::HParamInfo)
PLOTWICK_MESSAGE_OPS(hparams::Interval)
PLOTWICK_MESSAGE_OPS(hparams::MetricInfo)
PLOTWICK_MESSAGE_OPS(hparams::MetricName)
PLOTWICK_MESSAGE_OPS(hparams::SessionStartInfo)
PLOTWICK_MESSAGE_OPS(hparams::SessionEndInfo)
PLOTWICK_MESSAGE_OPS(hparams::Value)
PLOTWICK_MESSAGE_OPS(hparams::ListValue)
PLOTWICK_MESSAGE_OPS(hparams::Struct)

}  // namespace plotwick::tb
