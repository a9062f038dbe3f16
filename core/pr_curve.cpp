#include "core/pr_curve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/parallel.h"

namespace plotwick::summaries {

namespace {

constexpr int32_t kDtFloat = 1;
// numpy.histogram counts its input in blocks of this many elements, each
// block's sums added to the totals: the same order gives the same doubles.
constexpr size_t kBlock = 65536;

// The bucket of prediction p: floor(p * (n - 1)) in P's precision when that
// is 0 .. n-1, else n (counted nowhere; NaN too). numpy.histogram(bins=n,
// range=(0, n-1)) then puts integer bucket b into bin b: its edges
// i * (n-1) / n lie at least 1/n away from every integer but 0 and n - 1
// (far more than their rounding), so the last edge at or below b is the b-th
// (and the closed last bin takes n - 1).
template <class P>
inline size_t bucket_of(P p, P scale, P n) {
  const P x = p * scale;
  return x >= 0 && x < n ? static_cast<size_t>(x) : static_cast<size_t>(n);
}

// The curve from per-bin true and false positive sums.
std::vector<double> curve(std::vector<double> tp, std::vector<double> fp) {
  const size_t n = tp.size();
  for (size_t k = n - 1; k-- > 0;) {
    tp[k] += tp[k + 1];
    fp[k] += fp[k + 1];
  }
  // np.maximum keeps a NaN.
  auto floor_count = [](double x) { return x != x ? x : std::max(1e-7, x); };
  std::vector<double> out(6 * n);
  for (size_t k = 0; k < n; ++k) {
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

// Integer sums per bucket (slot n: counted nowhere), added to by sum().
struct Sums {
  explicit Sums(size_t n) : count(n + 1, 0), positive(n + 1, 0), packed(4 * (n + 1)) {}
  std::vector<int64_t> count, positive;
  std::vector<uint64_t> packed;  // scratch of sum()
  uint64_t magnitude = 0;        // |label| <= magnitude + 1 for every label
  void add(const Sums& other) {
    for (size_t k = 0; k < count.size(); ++k) {
      count[k] += other.count[k];
      positive[k] += other.positive[k];
    }
    magnitude |= other.magnitude;
  }
};

// Adds `size` elements to `out` without allocating. Labels from 0 to
// 2^31 - 1 (nearly always 0 and 1) take one add per element: the label in
// the high half, a count of one in the low half, exact while each half stays
// below 2^32. Floating-point labels must be whole numbers (else magnitude
// becomes UINT64_MAX: no bound).
template <class L, class P>
void sum(const L* labels, const P* predictions, size_t size, Sums* out) {
  const size_t n = out->count.size() - 1;
  const P scale = static_cast<P>(n - 1), limit = static_cast<P>(n);
  uint64_t seen = 0;
  bool whole = true;  // bitwise and: no branch per element
  if (size < (size_t{1} << 32)) {
    std::fill(out->packed.begin(), out->packed.end(), 0);
    uint64_t* acc = out->packed.data();
    const size_t stride = n + 1;
    // Buckets (and whole-number labels) a few hundred at a time, in loops
    // the compiler vectorises; then one add per element.
    constexpr size_t kRun = 512;
    int32_t slot[kRun];
    uint64_t label[kRun];
    const auto spare = static_cast<int32_t>(n);
    for (size_t i0 = 0; i0 < size; i0 += kRun) {
      const size_t m = std::min(kRun, size - i0);
      const P* p = predictions + i0;
      for (size_t j = 0; j < m; ++j) {
        const P x = p[j] * scale;
        slot[j] = x >= 0 && x < limit ? static_cast<int32_t>(x) : spare;
      }
      const L* l = labels + i0;
      if constexpr (std::is_floating_point_v<L>) {
        for (size_t j = 0; j < m; ++j) {
          const L v = l[j];
          const bool in_range = v >= 0 && v < static_cast<L>(2147483648.0);   // false for NaN
          const int64_t whole_part = in_range ? static_cast<int64_t>(v) : 0;  // signed: one instruction each way
          whole &= in_range & (static_cast<L>(whole_part) == v);
          label[j] = static_cast<uint64_t>(whole_part);
        }
      } else {
        for (size_t j = 0; j < m; ++j) label[j] = static_cast<uint64_t>(static_cast<int64_t>(l[j]));
      }
      // Four tables, so that neighbours in one bucket do not wait on each other.
      size_t j = 0;
      for (; j + 4 <= m; j += 4) {
        seen |= label[j] | label[j + 1] | label[j + 2] | label[j + 3];
        acc[slot[j]] += label[j] << 32 | 1;
        acc[stride + slot[j + 1]] += label[j + 1] << 32 | 1;
        acc[2 * stride + slot[j + 2]] += label[j + 2] << 32 | 1;
        acc[3 * stride + slot[j + 3]] += label[j + 3] << 32 | 1;
      }
      for (; j < m; ++j) {
        seen |= label[j];
        acc[slot[j]] += label[j] << 32 | 1;
      }
    }
    if (whole && static_cast<double>(seen) * static_cast<double>(size) < 4294967296.0) {
      for (size_t k = 0; k < n; ++k) {
        const uint64_t total = acc[k] + acc[stride + k] + acc[2 * stride + k] + acc[3 * stride + k];
        out->count[k] += static_cast<int64_t>(total & 0xffffffff);
        out->positive[k] += static_cast<int64_t>(total >> 32);
      }
      out->magnitude |= seen;
      return;
    }
  }
  if constexpr (std::is_floating_point_v<L>) {
    out->magnitude = UINT64_MAX;
  } else {
    uint64_t magnitude = 0;
    for (size_t i = 0; i < size; ++i) {
      const auto label = static_cast<int64_t>(labels[i]);
      // x ^ (x >> 63) is x, or -x - 1 for a negative x.
      magnitude |= static_cast<uint64_t>(label ^ (label >> 63));
      const size_t b = bucket_of(predictions[i], scale, limit);
      ++out->count[b];
      out->positive[b] += label;
    }
    out->magnitude |= magnitude;
  }
}

// Inputs this large are summed in chunks on two threads.
constexpr size_t kChunk = size_t{1} << 16;

// Whole-number labels, each weighing 1: every partial sum is a whole number
// below 2^53 when (max |label| + 1) * count is, so the doubles numpy adds up
// in its order are these integer sums, in whatever order they are taken.
// False when the bound does not hold.
template <class L, class P>
bool integer_sums(std::span<const L> labels, std::span<const P> predictions, std::vector<double>* tp,
                  std::vector<double>* fp) {
  const size_t n = tp->size();
  Sums sums(n);
  if (labels.size() >= 4 * kChunk && std::thread::hardware_concurrency() > 1) {
    // One total per chunk, added up afterwards: integer sums, so the order
    // does not matter, and no thread outlives the arrays it reads.
    const size_t chunks = (labels.size() + kChunk - 1) / kChunk;
    std::vector<Sums> parts(chunks, Sums(n));
    parallel_for(chunks, 2, [&](size_t c) {
      const size_t at = c * kChunk;
      sum(labels.data() + at, predictions.data() + at, std::min(kChunk, labels.size() - at), &parts[c]);
    });
    for (const Sums& part : parts) sums.add(part);
  } else {
    sum(labels.data(), predictions.data(), labels.size(), &sums);
  }
  const double bound = static_cast<double>(sums.magnitude) + 2.0;
  if (bound * static_cast<double>(labels.size()) >= 9007199254740992.0) return false;  // 2^53
  for (size_t k = 0; k < n; ++k) {
    (*tp)[k] = static_cast<double>(sums.positive[k]);
    (*fp)[k] = static_cast<double>(sums.count[k] - sums.positive[k]);
  }
  return true;
}

}  // namespace

template <class L, class P>
std::vector<double> pr_curve_data(std::span<const L> labels, std::span<const P> predictions,
                                  std::span<const double> weights, double weight, uint32_t num_thresholds) {
  const size_t n = num_thresholds;
  std::vector<double> tp(n, 0.0), fp(n, 0.0);
  labels = labels.first(std::min(labels.size(), predictions.size()));
  if (weights.empty() && weight == 1.0 && integer_sums(labels, predictions, &tp, &fp)) {
    return curve(std::move(tp), std::move(fp));
  }
  const P scale = static_cast<P>(n - 1), limit = static_cast<P>(n);
  std::vector<double> block_tp(n + 1), block_fp(n + 1);
  for (size_t start = 0; start < labels.size(); start += kBlock) {
    const size_t end = std::min(labels.size(), start + kBlock);
    std::fill(block_tp.begin(), block_tp.end(), 0.0);
    std::fill(block_fp.begin(), block_fp.end(), 0.0);
    for (size_t i = start; i < end; ++i) {
      const size_t b = bucket_of(predictions[i], scale, limit);
      const double w = weights.empty() ? weight : weights[i];
      const auto label = static_cast<double>(labels[i]);
      block_tp[b] += label * w;
      block_fp[b] += (1.0 - label) * w;
    }
    for (size_t k = 0; k < n; ++k) {
      tp[k] += block_tp[k];
      fp[k] += block_fp[k];
    }
  }
  return curve(std::move(tp), std::move(fp));
}

#define PLOTWICK_PR_CURVE(L, P)                                                                                       \
  template std::vector<double> pr_curve_data(std::span<const L>, std::span<const P>, std::span<const double>, double, \
                                             uint32_t);
PLOTWICK_PR_CURVE(uint8_t, float)
PLOTWICK_PR_CURVE(uint8_t, double)
PLOTWICK_PR_CURVE(int32_t, float)
PLOTWICK_PR_CURVE(int32_t, double)
PLOTWICK_PR_CURVE(int64_t, float)
PLOTWICK_PR_CURVE(int64_t, double)
PLOTWICK_PR_CURVE(float, float)
PLOTWICK_PR_CURVE(float, double)
PLOTWICK_PR_CURVE(double, float)
PLOTWICK_PR_CURVE(double, double)
#undef PLOTWICK_PR_CURVE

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
