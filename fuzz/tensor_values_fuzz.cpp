// Fuzzes the tensor readers (tensor_values) with an arbitrary TensorProto:
// every dtype, tensor_content against the typed fields, shape against the
// data's size. The input is the tensor's encoding; it is wrapped into an
// event's summary value and decoded by the event decoder.
//
// Besides "no crash, no leak, no undefined behaviour": numeric_bytes gives
// exactly element_count * item_size bytes, never builds more than
// kMaxRepeatedBytes, and string_elements as many strings as elements.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "core/tensor_values.h"
#include "proto/tensorboard.h"

namespace {

using namespace plotwick;
using namespace plotwick::tensor_values;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tensor_values_fuzz invariant broken: %s\n", what);
  std::abort();
}

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_field(std::string& out, uint8_t key, const std::string& body) {
  out.push_back(static_cast<char>(key));
  put_varint(out, body.size());
  out += body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Event { summary { value { tag: "t", tensor: <input> } } }
  std::string value = "\x0a\x01t";
  put_field(value, 0x42, std::string(reinterpret_cast<const char*>(data), size));
  std::string summary;
  put_field(summary, 0x0a, value);
  std::string event;
  put_field(event, 0x2a, summary);
  auto decoded = tb::decode(reinterpret_cast<const uint8_t*>(event.data()), event.size());
  if (!decoded) return 0;
  const auto& values = std::get<tb::Event::kSummary>(decoded.value().what).value;
  if (values.size() != 1 || values[0].value.index() != tb::Summary::Value::kTensor) fail("not the tensor given");
  const tb::TensorProto& t = *std::get<tb::Summary::Value::kTensor>(values[0].value);

  uint64_t n;
  if (!element_count(t, &n)) return 0;
  const size_t width = item_size(t.dtype);
  std::string scratch;
  std::string_view raw;
  if (numeric_bytes(t, n, &raw, &scratch)) {
    if (width == 0 || raw.size() / width != n || raw.size() % width != 0) fail("numeric_bytes size");
    if (t.tensor_content.empty() && raw.size() > kMaxRepeatedBytes) fail("built more than the limit");
    if (is_real(t.dtype)) {
      double sum = 0;
      for (size_t i = 0; i < n; ++i) sum += element(t.dtype, reinterpret_cast<const uint8_t*>(raw.data()) + i * width);
      (void)sum;
    }
  }
  const std::vector<std::string>* strings;
  if (string_elements(t, &strings) && strings->size() != n) fail("string_elements count");
  return 0;
}
