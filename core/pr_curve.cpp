#include "core/pr_curve.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace plotwick::summaries {

namespace {

constexpr int32_t kDtFloat = 1;
// numpy.histogram counts its input in blocks of this many elements, each
// block's sums added to the totals: the same order gives the same doubles.
constexpr size_t kBlock = 65536;

// For each integer bucket 0 .. n-1: its bin of numpy.histogram(bins=n,
// range=(0, n-1)), i.e. the last edge of numpy.linspace(0, n-1, n+1) at or
// below it (the last bin closed).
std::vector<uint32_t> bucket_bins(uint32_t n) {
  double first = 0;
  double last = n - 1.0;
  if (first == last) {
    first -= 0.5;
    last += 0.5;
  }
  std::vector<double> edges(n + 1);
  const double step = (last - first) / n;
  for (uint32_t i = 0; i <= n; ++i) edges[i] = i * step + first;
  edges[n] = last;
  std::vector<uint32_t> bins(n);
  for (uint32_t b = 0; b < n; ++b) {
    const auto rank = static_cast<uint32_t>(std::upper_bound(edges.begin(), edges.end(), double(b)) - edges.begin());
    bins[b] = std::min(rank - 1, n - 1);
  }
  return bins;
}

}  // namespace

template <class P>
std::vector<double> pr_curve_data(std::span<const double> labels, std::span<const P> predictions,
                                  std::span<const double> weights, double weight, uint32_t num_thresholds) {
  const uint32_t n = num_thresholds;
  const std::vector<uint32_t> bins = bucket_bins(n);
  const P scale = static_cast<P>(n - 1);
  const P top = static_cast<P>(n - 1);
  std::vector<double> tp(n, 0.0), fp(n, 0.0), block_tp(n), block_fp(n);
  const size_t count = std::min(labels.size(), predictions.size());
  for (size_t start = 0; start < count; start += kBlock) {
    const size_t end = std::min(count, start + kBlock);
    std::fill(block_tp.begin(), block_tp.end(), 0.0);
    std::fill(block_fp.begin(), block_fp.end(), 0.0);
    for (size_t i = start; i < end; ++i) {
      const P bucket = std::floor(predictions[i] * scale);
      if (!(bucket >= 0 && bucket <= top)) continue;  // NaN too
      const uint32_t bin = bins[static_cast<uint32_t>(bucket)];
      const double w = weights.empty() ? weight : weights[i];
      block_tp[bin] += labels[i] * w;
      block_fp[bin] += (1.0 - labels[i]) * w;
    }
    for (uint32_t k = 0; k < n; ++k) {
      tp[k] += block_tp[k];
      fp[k] += block_fp[k];
    }
  }
  for (uint32_t k = n - 1; k-- > 0;) {
    tp[k] += tp[k + 1];
    fp[k] += fp[k + 1];
  }
  // np.maximum keeps a NaN.
  auto floor_count = [](double x) { return x != x ? x : std::max(1e-7, x); };
  std::vector<double> out(6 * size_t{n});
  for (uint32_t k = 0; k < n; ++k) {
    const double tn = fp[0] - fp[k];
    const double fn = tp[0] - tp[k];
    out[k] = tp[k];
    out[n + k] = fp[k];
    out[2 * n + k] = tn;
    out[3 * n + k] = fn;
    out[4 * n + k] = tp[k] / floor_count(tp[k] + fp[k]);
    out[5 * n + k] = tp[k] / floor_count(tp[k] + fn);
  }
  return out;
}

template std::vector<double> pr_curve_data(std::span<const double>, std::span<const float>, std::span<const double>,
                                           double, uint32_t);
template std::vector<double> pr_curve_data(std::span<const double>, std::span<const double>, std::span<const double>,
                                           double, uint32_t);

tb::Summary::Value pr_curve(std::string_view tag, std::span<const double> data, size_t columns,
                            uint32_t num_thresholds) {
  tb::TensorProto t;
  t.dtype = kDtFloat;
  t.float_val.reserve(data.size());
  for (double d : data) t.float_val.push_back(static_cast<float>(d));
  t.tensor_shape = tb::TensorShapeProto{
      {tb::TensorShapeProto::Dim{6, {}}, tb::TensorShapeProto::Dim{static_cast<int64_t>(columns), {}}}, false};
  // PrCurvePluginData: version 0 (not written), num_thresholds (field 2, varint).
  std::string content(1, '\x10');
  for (uint32_t v = num_thresholds;; v >>= 7) {
    if (v < 0x80) {
      content.push_back(static_cast<char>(v));
      break;
    }
    content.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  tb::SummaryMetadata meta;
  meta.plugin_data = tb::SummaryMetadata::PluginData{"pr_curves", std::move(content)};
  using Value = tb::Summary::Value;
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kTensor>, std::move(t)), {}, std::move(meta)};
}

}  // namespace plotwick::summaries
