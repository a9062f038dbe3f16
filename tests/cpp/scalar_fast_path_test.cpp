// The scalar fast path against the full decoder, on the fuzzer's seeds:
// every scalar form writers use is taken, and what is taken reads as the
// decoder reads it. Anything else is declined, never misread.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <variant>

#include "core/scalar_fast_path.h"
#include "core/tensor_values.h"
#include "proto/tensorboard.h"

namespace plotwick {
namespace {

const std::filesystem::path kSeeds =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz/seeds/scalar_fast_path";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The number of a one-element real tensor, as the readers take it.
double tensor_number(const tb::TensorProto& t) {
  uint64_t n = 0;
  std::string scratch;
  std::string_view raw;
  EXPECT_TRUE(tensor_values::is_real(t.dtype) && tensor_values::element_count(t, &n) && n == 1 &&
              tensor_values::numeric_bytes(t, 1, &raw, &scratch));
  return raw.empty() ? -1.0 : tensor_values::element(t.dtype, reinterpret_cast<const uint8_t*>(raw.data()));
}

TEST(ScalarFastPath, TakesWritersFormsAndReadsThemAsTheDecoderDoes) {
  // Forms the fast path must take; every other seed may go either way.
  const std::set<std::string> taken = {
      "simple_step_0", "simple_step_1",     "simple_step_127", "simple_step_128", "simple_step_16384",
      "simple_step_2097151", "simple_step_2097152", "simple_step_-1", "simple_long_tag",
      "simple_no_wall_time", "simple_nan",  "simple_bad_utf8", "tf2_float",       "tf2_double",
      "tf2_content",     "tf2_float_val",   "tf2_no_metadata"};
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kSeeds)) {
    const std::string name = entry.path().filename().string();
    const std::string payload = slurp(entry.path());
    const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
    SimpleScalar s;
    const bool took = read_simple_scalar(data, payload.size(), &s);
    if (taken.count(name)) {
      ++seen;
      EXPECT_TRUE(took) << name;
    }
    if (!took) continue;
    tb::Event e;
    auto decoded = tb::decode_into(data, payload.size(), e);
    if (!valid_text(s.tag)) {  // the caller's check: the decoder refuses it too
      EXPECT_FALSE(decoded) << name;
      continue;
    }
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(std::memcmp(&e.wall_time, &s.wall_time, 8), 0) << name;
    EXPECT_EQ(e.step, s.step) << name;
    const auto& v = std::get<tb::Event::kSummary>(e.what).value.at(0);
    EXPECT_EQ(v.tag, s.tag) << name;
    EXPECT_EQ(v.value.index() == tb::Summary::Value::kTensor, s.tensor) << name;
    const double want = s.tensor ? tensor_number(*std::get<tb::Summary::Value::kTensor>(v.value))
                                 : std::get<tb::Summary::Value::kSimpleValue>(v.value);
    EXPECT_EQ(std::memcmp(&want, &s.value, 8), 0) << name;
    EXPECT_EQ(v.metadata.has_value(), s.has_meta) << name;
    if (s.has_meta) {
      EXPECT_EQ(v.metadata->plugin_data->plugin_name, s.plugin) << name;
    }
  }
  EXPECT_EQ(seen, taken.size());
}

}  // namespace
}  // namespace plotwick
