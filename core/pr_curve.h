// Precision-recall curves as TensorBoard's "pr_curves" plugin stores them: a
// [6, k] float tensor (true positives, false positives, true negatives, false
// negatives, precision, recall per threshold) with PrCurvePluginData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/tensorboard.h"

namespace plotwick::summaries {

// torch's (and TensorBoard's) compute_curve: each prediction p falls into
// bucket floor(p * (num_thresholds - 1)), computed in P's precision; buckets
// outside 0 .. num_thresholds - 1 (and NaN) count nowhere. Each bucket sums
// label * weight as true and (1 - label) * weight as false positives, in
// numpy.histogram's order (blocks of 65536 elements), then the curve is
// their reverse cumulative sums. `weights` is empty (each element weighs
// `weight`) or as long as `labels`; `predictions` is as long as `labels`;
// num_thresholds >= 1. Returns 6 * num_thresholds doubles, row by row.
// Whole-number labels of weight 1 are summed as integers where that gives the
// same doubles. Throws std::bad_alloc
// when memory runs out.
// L (the labels' type, taken as doubles) is uint8_t, int32_t, int64_t, float
// or double; P is float or double.
template <class L, class P>
std::vector<double> pr_curve_data(std::span<const L> labels, std::span<const P> predictions,
                                  std::span<const double> weights, double weight, uint32_t num_thresholds);

// `data` (6 rows of `columns` values, row by row) as the value torch writes:
// DT_FLOAT float_val of shape [6, columns], plugin "pr_curves" with
// num_thresholds in its content.
tb::Summary::Value pr_curve(std::string_view tag, std::span<const double> data, size_t columns,
                            uint32_t num_thresholds);

}  // namespace plotwick::summaries
