// Fuzzes the scalar fast path against the full decoder: whatever payload
// read_simple_scalar takes, the decoder must read as the same event (wall
// time, step, one value with that tag, the same number, the same plugin),
// or refuse only because a text is not valid UTF-8, which the fast path
// leaves to its caller to check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "base/utf8.h"
#include "core/scalar_fast_path.h"
#include "core/tensor_values.h"
#include "proto/tensorboard.h"

namespace {

using namespace plotwick;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "scalar_fast_path_fuzz invariant broken: %s\n", what);
  std::abort();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SimpleScalar s;
  if (!read_simple_scalar(data, size, &s)) return 0;
  const bool texts_valid = is_valid_utf8(s.tag) && (!s.has_meta || is_valid_utf8(s.plugin));
  if (valid_text(s.tag) != is_valid_utf8(s.tag)) fail("valid_text differs from is_valid_utf8");
  tb::Event e;
  auto decoded = tb::decode_into(data, size, e);
  if (!decoded) {
    if (texts_valid) fail("the fast path took a payload the decoder refuses");
    return 0;
  }
  if (!texts_valid) fail("the decoder took a text that is not UTF-8");
  if (!same_bits(e.wall_time, s.wall_time) || e.step != s.step) fail("wall_time or step differ");
  if (e.what.index() != tb::Event::kSummary) fail("not a summary");
  const auto& values = std::get<tb::Event::kSummary>(e.what).value;
  if (values.size() != 1) fail("not one value");
  const auto& v = values[0];
  if (v.tag != s.tag) fail("tags differ");
  if (v.metadata.has_value() != s.has_meta) fail("metadata differs");
  if (s.has_meta && (!v.metadata->plugin_data || v.metadata->plugin_data->plugin_name != s.plugin)) {
    fail("plugins differ");
  }
  double x;
  if (!s.tensor) {
    if (v.value.index() != tb::Summary::Value::kSimpleValue) fail("not a simple_value");
    x = std::get<tb::Summary::Value::kSimpleValue>(v.value);
  } else {
    if (v.value.index() != tb::Summary::Value::kTensor) fail("not a tensor");
    const tb::TensorProto& t = *std::get<tb::Summary::Value::kTensor>(v.value);
    uint64_t n;
    std::string scratch;
    std::string_view raw;
    if (!tensor_values::is_real(t.dtype) || !tensor_values::element_count(t, &n) || n != 1 ||
        !tensor_values::numeric_bytes(t, 1, &raw, &scratch)) {
      fail("not a one-element real tensor");
    }
    x = tensor_values::element(t.dtype, reinterpret_cast<const uint8_t*>(raw.data()));
  }
  if (!same_bits(x, s.value)) fail("values differ");
  return 0;
}
