#include "proto/hparams.h"

#include <bit>

#include "proto/wire.h"

namespace plotwick::hparams {

namespace {

using wire::WireType;

// Appends fields to a string. Messages here are small and written once per
// add_hparams call, so a nested message is built in its own string and then
// copied behind its length.
class Out {
 public:
  void key(uint32_t field, WireType wt) { varint(wire::make_key(field, wt)); }
  void varint(uint64_t v) {
    uint8_t buf[10];
    s_.append(reinterpret_cast<const char*>(buf), wire::put_varint(buf, v) - buf);
  }
  void varint_field(uint32_t field, uint64_t v) {
    key(field, WireType::Varint);
    varint(v);
  }
  void double_field(uint32_t field, double v) {
    key(field, WireType::SixtyFourBit);
    uint8_t buf[8];
    wire::put_fixed64(buf, std::bit_cast<uint64_t>(v));
    s_.append(reinterpret_cast<const char*>(buf), 8);
  }
  void bytes_field(uint32_t field, const std::string& v) {
    key(field, WireType::LengthDelimited);
    varint(v.size());
    s_ += v;
  }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// proto3: a singular scalar at its default is left out; oneof members and
// sub-messages are written whenever set.
std::string value_body(const Value& v) {
  Out o;
  if (const double* d = std::get_if<double>(&v)) {
    o.double_field(2, *d);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    o.bytes_field(3, *s);
  } else {
    o.varint_field(4, std::get<bool>(v) ? 1 : 0);
  }
  return o.take();
}

std::string hparam_info_body(const HParamInfo& h) {
  Out o;
  if (!h.name.empty()) o.bytes_field(1, h.name);
  if (h.type != kUnset) o.varint_field(4, static_cast<uint64_t>(h.type));
  if (h.domain_discrete) {
    Out list;
    for (const Value& v : *h.domain_discrete) list.bytes_field(1, value_body(v));
    o.bytes_field(5, list.take());
  }
  return o.take();
}

// HParamsPluginData{version: 0, <member field>: body}
std::string plugin_data(uint32_t field, const std::string& body) {
  Out o;
  o.bytes_field(field, body);
  return o.take();
}

}  // namespace

std::string encode_plugin_data(const Experiment& e) {
  Out o;
  for (const HParamInfo& h : e.hparam_infos) o.bytes_field(4, hparam_info_body(h));
  for (const std::string& tag : e.metric_tags) {
    Out name;
    if (!tag.empty()) name.bytes_field(2, tag);
    Out info;
    info.bytes_field(1, name.take());
    o.bytes_field(5, info.take());
  }
  return plugin_data(2, o.take());
}

std::string encode_plugin_data(const SessionStartInfo& s) {
  Out o;
  for (const auto& [name, value] : s.hparams) {
    Out entry;
    if (!name.empty()) entry.bytes_field(1, name);
    entry.bytes_field(2, value_body(value));
    o.bytes_field(1, entry.take());
  }
  return plugin_data(3, o.take());
}

std::string encode_plugin_data(const SessionEndInfo& e) {
  Out o;
  if (e.status != kStatusUnknown) o.varint_field(1, static_cast<uint64_t>(e.status));
  return plugin_data(4, o.take());
}

}  // namespace plotwick::hparams
