#include "core/pr_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace plotwick::summaries {
namespace {

// Whole-number labels of weight 1 take integer sums (shared with a helper
// thread when large); per-element weights take numpy's order of doubles
// (checked against torch in tests/tb). Both must give the same bits.
template <class L>
void expect_same_curve(size_t size, uint32_t thresholds, int label_range) {
  std::mt19937_64 rng(size + thresholds);
  std::uniform_int_distribution<int> label(0, label_range);
  std::uniform_real_distribution<float> prediction(-0.05f, 1.05f);
  std::vector<L> labels(size);
  std::vector<float> predictions(size);
  for (size_t i = 0; i < size; ++i) {
    labels[i] = static_cast<L>(label(rng));
    predictions[i] = i % 1000 == 7 ? NAN : prediction(rng);
  }
  const std::vector<double> ones(size, 1.0);
  const auto fast = pr_curve_data(std::span<const L>(labels), std::span<const float>(predictions), {}, 1.0, thresholds);
  const auto slow =
      pr_curve_data(std::span<const L>(labels), std::span<const float>(predictions), ones, 1.0, thresholds);
  ASSERT_EQ(fast.size(), 6 * size_t{thresholds});
  ASSERT_EQ(fast.size(), slow.size());
  EXPECT_EQ(std::memcmp(fast.data(), slow.data(), fast.size() * sizeof(double)), 0);
}

TEST(PrCurve, IntegerSumsEqualNumpysDoubles) {
  expect_same_curve<int64_t>(1'000'003, 127, 1);
  expect_same_curve<uint8_t>(700'000, 50, 1);
  expect_same_curve<int32_t>(300'000, 2, 7);
  expect_same_curve<double>(500'000, 127, 1);
  expect_same_curve<float>(1'000, 1, 3);
}

}  // namespace
}  // namespace plotwick::summaries
