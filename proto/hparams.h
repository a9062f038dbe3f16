// The messages of TensorBoard's hparams plugin
// (tensorboard/plugins/hparams/plugin_data.proto and api.proto) and the
// google.protobuf.Value family (struct.proto) they hold. Described once, by
// the schemas in hparams.cpp; encode, encoded_len and decode_message of
// proto/tensorboard.h work on each of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "proto/tensorboard.h"

namespace plotwick::hparams {

using tb::Box;

// ---- google/protobuf/struct.proto ----

struct Value;
struct StructEntry;

struct ListValue {
  std::vector<Value> values;  // 1
};

struct Struct {
  std::vector<StructEntry> fields;  // 1: map<string, Value>, in this order
};

// The oneof `kind`; its member is written whenever set, even at its default
// (bool_value false, say).
struct Value {
  enum : size_t { kNone, kNullValue, kNumberValue, kStringValue, kBoolValue, kStructValue, kListValue };
  std::variant<std::monostate, int32_t, double, std::string, bool, Box<Struct>, Box<ListValue>> kind;
};

// A map entry: the key is left out when empty, the value always written.
struct StructEntry {
  std::string key;             // 1
  std::optional<Value> value;  // 2
};

// ---- api.proto ----

// tensorboard.hparams.DataType
enum DataType : int32_t { kUnset = 0, kString = 1, kBool = 2, kFloat64 = 3 };
// tensorboard.hparams.Status
enum Status : int32_t { kStatusUnknown = 0, kStatusSuccess = 1, kStatusFailure = 2, kStatusRunning = 3 };

struct Interval {
  double min_value = 0;  // 1
  double max_value = 0;  // 2
};

struct HParamInfo {
  enum : size_t { kNone, kDomainDiscrete, kDomainInterval };
  std::string name;                                          // 1
  std::string display_name;                                  // 2
  std::string description;                                   // 3
  int32_t type = kUnset;                                     // 4: DataType
  std::variant<std::monostate, ListValue, Interval> domain;  // 5, 6
  bool differs = false;                                      // 7
};

struct MetricName {
  std::string group;  // 1
  std::string tag;    // 2
};

struct MetricInfo {
  std::optional<MetricName> name;  // 1
  std::string display_name;        // 3
  std::string description;         // 4
  int32_t dataset_type = 0;        // 5: DatasetType
};

struct Experiment {
  std::string description;               // 1
  std::string user;                      // 2
  double time_created_secs = 0;          // 3
  std::vector<HParamInfo> hparam_infos;  // 4
  std::vector<MetricInfo> metric_infos;  // 5
  std::string name;                      // 6
};

// ---- plugin_data.proto ----

struct SessionStartInfo {
  std::vector<StructEntry> hparams;  // 1: map<string, Value>, in this order
  std::string model_uri;             // 2
  std::string monitor_url;           // 3
  std::string group_name;            // 4
  double start_time_secs = 0;        // 5
};

struct SessionEndInfo {
  int32_t status = kStatusUnknown;  // 1: Status
  double end_time_secs = 0;         // 2
};

struct HParamsPluginData {
  enum : size_t { kNone, kExperiment, kSessionStartInfo, kSessionEndInfo };
  int32_t version = 0;                                                              // 1
  std::variant<std::monostate, Experiment, SessionStartInfo, SessionEndInfo> data;  // 2, 3, 4
};

// The serialized HParamsPluginData (version 0) holding `data`, as it goes
// into a summary value's plugin_data.content.
std::string encode_plugin_data(Experiment data);
std::string encode_plugin_data(SessionStartInfo data);
std::string encode_plugin_data(SessionEndInfo data);

Result<HParamsPluginData, DecodeError> decode_plugin_data(const uint8_t* data, size_t size);

}  // namespace plotwick::hparams
