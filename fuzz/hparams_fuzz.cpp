// Fuzzes the hparams plugin's decoder with arbitrary content bytes. Besides
// "no crash, no leak, no undefined behaviour", what decodes must round-trip:
// its member encoded again decodes, and encoding that gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "proto/hparams.h"

namespace {

using namespace plotwick;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "hparams_fuzz invariant broken: %s\n", what);
  std::abort();
}

// The member set, encoded again; empty when none is set.
std::string reencode(const hparams::HParamsPluginData& d) {
  switch (d.data.index()) {
    case hparams::HParamsPluginData::kExperiment:
      return hparams::encode_plugin_data(std::get<hparams::HParamsPluginData::kExperiment>(d.data));
    case hparams::HParamsPluginData::kSessionStartInfo:
      return hparams::encode_plugin_data(std::get<hparams::HParamsPluginData::kSessionStartInfo>(d.data));
    case hparams::HParamsPluginData::kSessionEndInfo:
      return hparams::encode_plugin_data(std::get<hparams::HParamsPluginData::kSessionEndInfo>(d.data));
    default: return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = hparams::decode_plugin_data(data, size);
  if (!decoded) {
    (void)Error(std::move(decoded).error()).display();  // the texts are built from decoder output
    return 0;
  }
  const std::string once = reencode(decoded.value());
  if (once.empty()) return 0;
  auto again = hparams::decode_plugin_data(reinterpret_cast<const uint8_t*>(once.data()), once.size());
  if (!again) fail("an encoded message does not decode");
  if (again.value().data.index() != decoded.value().data.index()) fail("the member changed");
  if (reencode(again.value()) != once) fail("encoding is not stable");
  return 0;
}
