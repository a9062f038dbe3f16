// The hparams plugin's messages against bytes written by TensorBoard's own
// protobuf classes (plugin_data_pb2, api_pb2, struct_pb2; a map serialized
// deterministically, so in key order).
#include "proto/hparams.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace plotwick::hparams {
namespace {

template <size_t I, class T>
Value value(T v) {
  return Value{decltype(Value::kind)(std::in_place_index<I>, std::move(v))};
}

ListValue list(std::vector<Value> values) { return ListValue{std::move(values)}; }

// Every field of every message set, an Interval and a discrete domain, a
// default bool written because it is the oneof's member.
HParamsPluginData experiment() {
  Experiment e;
  e.name = "exp";
  e.description = "d";
  e.user = "u";
  e.time_created_secs = 1.5;
  HParamInfo lr;
  lr.name = "lr";
  lr.display_name = "rate";
  lr.description = "x";
  lr.type = kFloat64;
  lr.domain = Interval{0.5, 2.0};
  lr.differs = true;
  HParamInfo opt;
  opt.name = "opt";
  opt.type = kString;
  opt.domain = list({value<Value::kStringValue>(std::string("sgd")), value<Value::kBoolValue>(false)});
  e.hparam_infos = {lr, opt};
  e.metric_infos = {MetricInfo{MetricName{"train", "loss"}, "L", "dd", 2}};
  HParamsPluginData p;
  p.data = std::move(e);
  return p;
}

// Each Value kind, a nested Struct and ListValue, and version 1.
HParamsPluginData session_start() {
  SessionStartInfo s;
  Struct inner;
  inner.fields.push_back({"k", value<Value::kListValue>(Box<ListValue>(list({value<Value::kNumberValue>(1.0)})))});
  s.hparams = {{"b", value<Value::kBoolValue>(false)},
               {"n", value<Value::kNullValue>(int32_t{0})},
               {"s", value<Value::kStructValue>(Box<Struct>(std::move(inner)))},
               {"x", value<Value::kNumberValue>(-2.5)}};
  s.model_uri = "m";
  s.monitor_url = "w";
  s.group_name = "g";
  s.start_time_secs = 3.25;
  HParamsPluginData p;
  p.version = 1;
  p.data = std::move(s);
  return p;
}

HParamsPluginData session_end() {
  HParamsPluginData p;
  p.data = SessionEndInfo{kStatusFailure, 9.0};
  return p;
}

struct Case {
  const char* name;
  HParamsPluginData (*build)();
  std::string golden;
};

const Case kCases[] = {
    {"experiment", experiment,
     std::string("\x12\x6b\x0a\x01\x64\x12\x01\x75\x19\x00\x00\x00\x00\x00\x00\xf8\x3f\x22\x25\x0a\x02\x6c\x72\x12\x04"
                 "\x72\x61\x74\x65\x1a\x01\x78\x20\x03\x32\x12\x09\x00\x00\x00\x00\x00\x00\xe0\x3f\x11\x00\x00\x00"
                 "\x00\x00\x00\x00\x40\x38\x01\x22\x14\x0a\x03\x6f\x70\x74\x20\x01\x2a\x0b\x0a\x05\x1a\x03\x73\x67"
                 "\x64\x0a\x02\x20\x00\x2a\x18\x0a\x0d\x0a\x05\x74\x72\x61\x69\x6e\x12\x04\x6c\x6f\x73\x73\x1a\x01"
                 "\x4c\x22\x02\x64\x64\x28\x02\x32\x03\x65\x78\x70",
                 109)},
    {"session_start", session_start,
     std::string("\x08\x01\x1a\x51\x0a\x07\x0a\x01\x62\x12\x02\x20\x00\x0a\x07\x0a\x01\x6e\x12\x02\x08\x00\x0a\x1b\x0a"
                 "\x01\x73\x12\x16\x2a\x14\x0a\x12\x0a\x01\x6b\x12\x0d\x32\x0b\x0a\x09\x11\x00\x00\x00\x00\x00\x00"
                 "\xf0\x3f\x0a\x0e\x0a\x01\x78\x12\x09\x11\x00\x00\x00\x00\x00\x00\x04\xc0\x12\x01\x6d\x1a\x01\x77"
                 "\x22\x01\x67\x29\x00\x00\x00\x00\x00\x00\x0a\x40",
                 85)},
    {"session_end", session_end, std::string("\x22\x0b\x08\x02\x11\x00\x00\x00\x00\x00\x00\x22\x40", 13)},
};

std::string bytes_of(const HParamsPluginData& p) {
  std::string out;
  EXPECT_TRUE(tb::encode(p, out).ok());
  EXPECT_EQ(tb::encoded_len(p), out.size());
  return out;
}

TEST(Hparams, MatchesTensorBoardBytes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written as TensorBoard writes it ...
    EXPECT_EQ(bytes_of(c.build()), c.golden);
    // ... and TensorBoard's bytes read back to a message that writes them again.
    auto decoded = decode_plugin_data(reinterpret_cast<const uint8_t*>(c.golden.data()), c.golden.size());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().data.index(), c.build().data.index());
    EXPECT_EQ(bytes_of(decoded.value()), c.golden);
  }
}

TEST(Hparams, DecodeErrorsNameTheField) {
  // The experiment's length runs past the end; a string_value that is not UTF-8.
  const std::string truncated("\x12\x05\x0a\x01", 4);
  auto r = decode_plugin_data(reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(Error(std::move(r).error()).display().find("HParamsPluginData"), std::string::npos);
  const std::string bad_text("\x1a\x0a\x0a\x08\x0a\x01\x62\x12\x03\x1a\x01\xff", 12);
  auto s = decode_plugin_data(reinterpret_cast<const uint8_t*>(bad_text.data()), bad_text.size());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(Error(std::move(s).error()).display().find("Value.kind"), std::string::npos);
}

}  // namespace
}  // namespace plotwick::hparams
