// The messages of TensorBoard's hparams plugin that a writer logs
// (tensorboard/plugins/hparams/api.proto and plugin_data.proto, with the
// members of google.protobuf.Value and ListValue that hparams use), encode
// only: each encode_* returns the serialized HParamsPluginData (version 0)
// that goes into a summary value's plugin_data.content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plotwick::hparams {

// google.protobuf.Value restricted to number_value, string_value and
// bool_value (the oneof member is written even when it holds its default).
using Value = std::variant<double, std::string, bool>;

// tensorboard.hparams.DataType
enum DataType : int32_t { kUnset = 0, kString = 1, kBool = 2, kFloat64 = 3 };
// tensorboard.hparams.Status
enum Status : int32_t { kStatusUnknown = 0, kStatusSuccess = 1, kStatusFailure = 2, kStatusRunning = 3 };

struct HParamInfo {
  std::string name;                                   // 1
  DataType type = kUnset;                             // 4
  std::optional<std::vector<Value>> domain_discrete;  // 5: a ListValue
};

struct Experiment {
  std::vector<HParamInfo> hparam_infos;  // 4
  std::vector<std::string> metric_tags;  // 5: MetricInfo{name: MetricName{tag}}
};

struct SessionStartInfo {
  std::vector<std::pair<std::string, Value>> hparams;  // 1: map<string, Value>, in this order
};

struct SessionEndInfo {
  Status status = kStatusUnknown;  // 1
};

std::string encode_plugin_data(const Experiment& experiment);
std::string encode_plugin_data(const SessionStartInfo& start);
std::string encode_plugin_data(const SessionEndInfo& end);

}  // namespace plotwick::hparams
