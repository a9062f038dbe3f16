#include "core/summaries.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <type_traits>

#include "base/cpu.h"
#include "base/parallel.h"
#include "core/png.h"
#include "core/wav.h"

namespace plotwick::summaries {

using Value = tb::Summary::Value;

namespace {

constexpr int32_t kDtFloat = 1;
constexpr int32_t kDtDouble = 2;
constexpr int32_t kDtString = 7;

tb::SummaryMetadata plugin_metadata(std::string name, std::string content = {}) {
  tb::SummaryMetadata m;
  m.plugin_data = tb::SummaryMetadata::PluginData{std::move(name), std::move(content)};
  return m;
}

Value with_tensor(std::string_view tag, tb::TensorProto tensor, tb::SummaryMetadata metadata) {
  return Value{
      std::string(tag), Value::Member(std::in_place_index<Value::kTensor>, std::move(tensor)), {}, std::move(metadata)};
}

// Sum, sum of squares, min and max of the values in one pass. The sums are
// numpy's pairwise summation (blocks of 128 summed with eight accumulators),
// so that sums of many values keep numpy's accuracy; NaN anywhere makes min
// and max NaN, as numpy's do.
struct Moments {
  double sum = 0;
  double sum_squares = 0;
  double lo = HUGE_VAL;
  double hi = -HUGE_VAL;
  bool nan = false;
};

// numpy's eight accumulators added up, in its order.
inline double combine8(const double* v) { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); }

// The rest of a block, values [i, n), one by one onto the sums `s` and `sq`
// so far; then the block's sums out.
template <class T>
void end_block(const T* p, size_t i, size_t n, Moments& m, double s, double sq, double* sum, double* sum_squares) {
  for (; i < n; ++i) {
    const double x = static_cast<double>(p[i]);
    s += x;
    sq += x * x;
    m.lo = x < m.lo ? x : m.lo;
    m.hi = x > m.hi ? x : m.hi;
    m.nan = m.nan || x != x;
  }
  *sum = s;
  *sum_squares = sq;
}

// One block of at most 128 values: eight running sums (and sums of
// squares), combined as numpy combines them, then the rest one by one.
template <class T>
void block(const T* p, size_t n, Moments& m, double* sum, double* sum_squares) {
  size_t i = 0;
  double s = 0;
  double sq = 0;
#if defined(__SSE2__)
  if (n >= 8) {
    // Lane k of vector j holds numpy's accumulator 2j+k.
    __m128d r[4], q[4];
    __m128d lo = _mm_set1_pd(m.lo), hi = _mm_set1_pd(m.hi), nan = _mm_setzero_pd();
    auto load = [&](size_t at) {
      if constexpr (std::is_same_v<T, float>) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + at))));
      } else {
        return _mm_loadu_pd(p + at);
      }
    };
    for (int j = 0; j < 4; ++j) {
      r[j] = _mm_setzero_pd();
      q[j] = _mm_setzero_pd();
    }
    for (; i + 8 <= n; i += 8) {
      for (int j = 0; j < 4; ++j) {
        const __m128d x = load(i + 2 * j);
        r[j] = _mm_add_pd(r[j], x);
        q[j] = _mm_add_pd(q[j], _mm_mul_pd(x, x));
        lo = _mm_min_pd(x, lo);  // x < lo ? x : lo
        hi = _mm_max_pd(x, hi);
        nan = _mm_or_pd(nan, _mm_cmpunord_pd(x, x));
      }
    }
    double rv[8], qv[8], lov[2], hiv[2], nanv[2];
    for (int j = 0; j < 4; ++j) {
      _mm_storeu_pd(rv + 2 * j, r[j]);
      _mm_storeu_pd(qv + 2 * j, q[j]);
    }
    _mm_storeu_pd(lov, lo);
    _mm_storeu_pd(hiv, hi);
    _mm_storeu_pd(nanv, nan);
    s = combine8(rv);
    sq = combine8(qv);
    m.lo = std::min(lov[0], lov[1]);
    m.hi = std::max(hiv[0], hiv[1]);
    m.nan = m.nan || std::bit_cast<uint64_t>(nanv[0]) != 0 || std::bit_cast<uint64_t>(nanv[1]) != 0;
  }
#else
  if (n >= 8) {
    double r[8] = {}, q[8] = {};
    for (; i + 8 <= n; i += 8) {
      for (int k = 0; k < 8; ++k) {
        const double x = static_cast<double>(p[i + k]);
        r[k] += x;
        q[k] += x * x;
        m.lo = x < m.lo ? x : m.lo;
        m.hi = x > m.hi ? x : m.hi;
        m.nan = m.nan || x != x;
      }
    }
    s = combine8(r);
    sq = combine8(q);
  }
#endif
  end_block(p, i, n, m, s, sq, sum, sum_squares);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PLOTWICK_MOMENTS_AVX2 1
// The same block four lanes wide, where the CPU has AVX2: lane k of vector
// j holds numpy's accumulator 4j+k, so every sum is the SSE2 path's, bit for
// bit (of several NaNs, which payload comes through is the compiler's
// choice). Only the sign of a zero min or max can differ, where the values
// hold both zeros (the lanes meet them in another order; numpy's own
// choice depends on its order too).
// Four values as doubles.
__attribute__((target("avx2"))) inline __m256d load4_avx2(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
__attribute__((target("avx2"))) inline __m256d load4_avx2(const double* p) { return _mm256_loadu_pd(p); }

template <class T>
__attribute__((target("avx2"))) void block_avx2(const T* p, size_t n, Moments& m, double* sum,
                                                double* sum_squares) {
  size_t i = 0;
  double s = 0;
  double sq = 0;
  if (n >= 8) {
    __m256d r[2], q[2];
    __m256d lo = _mm256_set1_pd(m.lo), hi = _mm256_set1_pd(m.hi), nan = _mm256_setzero_pd();
    for (int j = 0; j < 2; ++j) {
      r[j] = _mm256_setzero_pd();
      q[j] = _mm256_setzero_pd();
    }
    for (; i + 8 <= n; i += 8) {
      for (int j = 0; j < 2; ++j) {
        const __m256d x = load4_avx2(p + i + 4 * j);
        r[j] = _mm256_add_pd(r[j], x);
        q[j] = _mm256_add_pd(q[j], _mm256_mul_pd(x, x));  // no FMA: the SSE2 path rounds the product
        lo = _mm256_min_pd(x, lo);
        hi = _mm256_max_pd(x, hi);
        nan = _mm256_or_pd(nan, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
      }
    }
    double rv[8], qv[8], lov[4], hiv[4], nanv[4];
    for (int j = 0; j < 2; ++j) {
      _mm256_storeu_pd(rv + 4 * j, r[j]);
      _mm256_storeu_pd(qv + 4 * j, q[j]);
    }
    _mm256_storeu_pd(lov, lo);
    _mm256_storeu_pd(hiv, hi);
    _mm256_storeu_pd(nanv, nan);
    s = combine8(rv);
    sq = combine8(qv);
    m.lo = std::min(std::min(lov[0], lov[1]), std::min(lov[2], lov[3]));
    m.hi = std::max(std::max(hiv[0], hiv[1]), std::max(hiv[2], hiv[3]));
    for (double v : nanv) m.nan = m.nan || std::bit_cast<uint64_t>(v) != 0;
  }
  end_block(p, i, n, m, s, sq, sum, sum_squares);
}
#endif

template <class T, void (*Block)(const T*, size_t, Moments&, double*, double*)>
void pairwise(const T* p, size_t n, Moments& m, double* sum, double* sum_squares) {
  if (n <= 128) return Block(p, n, m, sum, sum_squares);
  const size_t half = (n / 2) & ~size_t{7};
  double s1, q1, s2, q2;
  pairwise<T, Block>(p, half, m, &s1, &q1);
  pairwise<T, Block>(p + half, n - half, m, &s2, &q2);
  *sum = s1 + s2;
  *sum_squares = q1 + q2;
}

template <class T>
Moments moments(std::span<const T> values) {
  Moments m;
#if defined(PLOTWICK_MOMENTS_AVX2)
  if (have_avx2()) {
    pairwise<T, block_avx2<T>>(values.data(), values.size(), m, &m.sum, &m.sum_squares);
  } else {
    pairwise<T, block<T>>(values.data(), values.size(), m, &m.sum, &m.sum_squares);
  }
#else
  pairwise<T, block<T>>(values.data(), values.size(), m, &m.sum, &m.sum_squares);
#endif
  if (m.nan) m.lo = m.hi = std::nan("");
  return m;
}

// A float's or double's bits as an unsigned integer whose order is the
// values' order: negative values (their bits inverted) below positive ones,
// -0.0 just below +0.0, NaNs beyond the infinities at either end.
template <class T>
using KeyOf = std::conditional_t<std::is_same_v<T, float>, uint32_t, uint64_t>;

template <class T>
KeyOf<T> order_key(T v) {
  using K = KeyOf<T>;
  constexpr K kTop = K{1} << (8 * sizeof(K) - 1);
  const K bits = std::bit_cast<K>(v);
  return bits ^ ((K{0} - (bits >> (8 * sizeof(K) - 1))) | kTop);
}

template <class T>
T from_key(KeyOf<T> key) {
  using K = KeyOf<T>;
  constexpr K kTop = K{1} << (8 * sizeof(K) - 1);
  return std::bit_cast<T>((key & kTop) ? key ^ kTop : ~key);
}

// The least key whose value is >= e (> e when `strict`), compared as doubles
// the way numpy compares the values torch converts to float64.
template <class T>
KeyOf<T> least_key(double e, bool strict) {
  auto above = [&](KeyOf<T> k) {
    const double v = static_cast<double>(from_key<T>(k));
    return strict ? v > e : v >= e;
  };
  KeyOf<T> k = order_key(static_cast<T>(e));  // the nearest T, one or two steps off
  while (!above(k)) ++k;
  while (k > 0 && above(k - 1)) --k;
  return k;
}

// Counting over fixed edges by each value's key: its top bits (sign,
// exponent and 4 mantissa bits) name a slot that spans a ratio of at most
// 1.0625, so edges growing by x1.1 (TensorBoard's default) put at most one
// bin boundary in each. The boundaries below the slot are counted in
// `below`; one comparison with the slot's own boundary, if any, gives the
// value's rank among all boundaries, which is its bin plus one: rank 0 is
// below the first edge, rank bins+1 above the last one (or NaN), so no value
// needs a branch.
template <class T>
class KeyTable {
 public:
  using K = KeyOf<T>;
  static constexpr int kShift = 8 * sizeof(K) - (sizeof(K) == 4 ? 13 : 16);

  explicit KeyTable(const std::vector<double>& edges) {
    // Bin i starts at edges[i]; the last bin is closed, so "above" starts
    // past the last edge.
    const size_t nbins = edges.size() - 1;
    for (size_t i = 0; i < nbins; ++i) bounds_.push_back(least_key<T>(edges[i], false));
    bounds_.push_back(least_key<T>(edges.back(), true));
    bounds_.push_back(std::numeric_limits<K>::max());  // read, never passed, from the top slot
    below_.resize(size_t{1} << (8 * sizeof(K) - kShift));
    size_t b = 0;
    for (size_t slot = 0; slot < below_.size(); ++slot) {
      while (b + 1 < bounds_.size() && (bounds_[b] >> kShift) < slot) ++b;
      below_[slot] = static_cast<uint16_t>(b);
      if (b + 2 < bounds_.size() && (bounds_[b] >> kShift) == slot && (bounds_[b + 1] >> kShift) == slot) {
        usable_ = false;
      }
    }
    usable_ = usable_ && bounds_.size() <= 0xffff;
  }
  bool usable() const { return usable_; }

  // Adds the values' ranks to `ranks` (bins + 3 counters: rank 0, the bins,
  // above, and the one a NaN key at the very top can reach).
  void add(const T* p, size_t n, int64_t* ranks) const {
    const uint16_t* below = below_.data();
    const K* bounds = bounds_.data();
    for (size_t i = 0; i < n; ++i) {
      const K key = order_key(p[i]);
      const size_t a = below[key >> kShift];
      ++ranks[a + static_cast<size_t>(bounds[a] <= key)];
    }
  }

 private:
  std::vector<K> bounds_;
  std::vector<uint16_t> below_;
  bool usable_ = true;
};

template <class T>
const KeyTable<T>& tensorflow_table() {
  static const KeyTable<T> table(tensorflow_edges());
  return table;
}

// numpy.histogram's counts. TensorBoard's default edges by their KeyTable;
// otherwise one loop per way of finding the bin, with raw pointers so that
// the stores into the counts need not reload anything.
template <class T>
std::vector<int64_t> count(std::span<const T> values, std::span<const double> edges, bool uniform) {
  const size_t nbins = edges.size() - 1;
  if (!uniform && edges.data() == tensorflow_edges().data() && tensorflow_table<T>().usable()) {
    std::vector<int64_t> ranks(nbins + 3, 0);
    tensorflow_table<T>().add(values.data(), values.size(), ranks.data());
    return std::vector<int64_t>(ranks.begin() + 1, ranks.begin() + 1 + static_cast<ptrdiff_t>(nbins));
  }
  std::vector<int64_t> counts(nbins, 0);
  int64_t* c = counts.data();
  const double* e = edges.data();
  const double lo = edges.front();
  const double hi = edges.back();
  const size_t last = nbins - 1;
  const double scale = static_cast<double>(nbins) / (hi - lo);
  // An edge range too wide for a double (hi - lo overflows) has no usable
  // scale: the general search counts it.
  if (uniform && std::isfinite(scale) && scale > 0) {
    for (const T x : values) {
      const double v = static_cast<double>(x);
      if (!(v >= lo && v <= hi)) continue;  // NaN too
      // The uniform-bin index (off by at most one), then numpy's correction
      // against the edges themselves; the last bin is closed.
      size_t i = static_cast<size_t>((v - lo) * scale);
      if (i > last) i = last;
      if (v < e[i]) {
        --i;
      } else if (i < last && v >= e[i + 1]) {
        ++i;
      }
      ++c[i];
    }
  } else {
    for (const T x : values) {
      const double v = static_cast<double>(x);
      if (!(v >= lo && v <= hi)) continue;
      const size_t rank = static_cast<size_t>(std::upper_bound(e, e + edges.size(), v) - e);
      ++c[std::min(rank - 1, last)];
    }
  }
  return counts;
}

}  // namespace

tb::Summary::Value scalar(std::string_view tag, float value) {
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kSimpleValue>, value), {}, std::nullopt};
}

tb::Summary::Value scalar_tensor(std::string_view tag, double value, bool double_precision) {
  tb::TensorProto t;
  if (double_precision) {
    t.dtype = kDtDouble;
    t.double_val.push_back(value);
  } else {
    t.dtype = kDtFloat;
    t.float_val.push_back(static_cast<float>(value));
  }
  return with_tensor(tag, std::move(t), plugin_metadata("scalars"));
}

Result<tb::Summary::Value, IoError> audio(std::string_view tag, std::span<const float> samples, uint32_t sample_rate) {
  tb::Summary::Audio audio;
  auto encoded = encode_wav(audio.encoded_audio_string, samples, sample_rate);
  if (!encoded) return encoded.error();
  audio.sample_rate = static_cast<float>(sample_rate);
  audio.num_channels = 1;
  audio.length_frames = static_cast<int64_t>(samples.size());
  audio.content_type = "audio/wav";
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kAudio>, std::move(audio)), {}, std::nullopt};
}

Result<tb::Summary::Value, IoError> audio_pcm16(std::string_view tag, std::span<const int16_t> samples,
                                                uint16_t channels, uint32_t sample_rate) {
  tb::Summary::Audio audio;
  auto encoded = encode_wav_pcm16(audio.encoded_audio_string, samples, channels, sample_rate);
  if (!encoded) return encoded.error();
  audio.sample_rate = static_cast<float>(sample_rate);
  audio.num_channels = channels;
  audio.length_frames = static_cast<int64_t>(samples.size() / channels);
  audio.content_type = "audio/wav";
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kAudio>, std::move(audio)), {}, std::nullopt};
}

const std::vector<double>& tensorflow_edges() {
  static const std::vector<double> edges = [] {
    std::vector<double> pos;
    for (double v = 1e-12; v < 1e20; v *= 1.1) pos.push_back(v);
    std::vector<double> all;
    all.reserve(2 * pos.size() + 1);
    for (auto it = pos.rbegin(); it != pos.rend(); ++it) all.push_back(-*it);
    all.push_back(0.0);
    all.insert(all.end(), pos.begin(), pos.end());
    return all;
  }();
  return edges;
}

template <class T>
Result<std::vector<double>, Error> uniform_edges(std::span<const T> values, int64_t bins) {
  if (bins < 1) return Error::msg("`bins` must be positive, when an integer");
  if (values.empty()) return Error::msg("The input has no element.");
  const Moments m = moments(values);
  double first = m.lo;
  double last = m.hi;
  if (!std::isfinite(first) || !std::isfinite(last)) {
    return Error::msg("autodetected range of [" + std::to_string(first) + ", " + std::to_string(last) +
                      "] is not finite");
  }
  if (first == last) {
    first -= 0.5;
    last += 0.5;
  }
  // numpy.linspace: i * step + start, the last edge exactly `last`.
  const auto n = static_cast<size_t>(bins);
  const double delta = last - first;
  const double step = delta / static_cast<double>(n);
  std::vector<double> edges(n + 1);
  for (size_t i = 0; i <= n; ++i) {
    double y = static_cast<double>(i);
    y = step == 0 ? y / static_cast<double>(n) * delta : y * step;
    edges[i] = y + first;
  }
  edges[n] = last;
  // numpy refuses edges that do not increase (a range too narrow for the
  // doubles in it), where counting would go wrong.
  for (size_t i = 0; i < n; ++i) {
    if (!(edges[i] < edges[i + 1])) {
      return Error::msg("Too many bins for data range. Cannot create " + std::to_string(n) + " finite-sized bins.");
    }
  }
  return edges;
}

template <class T>
Result<tb::Summary::Value, Error> histogram(std::string_view tag, std::span<const T> values,
                                            std::span<const double> edges, bool uniform,
                                            std::optional<int64_t> max_bins) {
  if (values.empty()) return Error::msg("The input has no element.");
  if (edges.size() < 2) return Error::msg("a histogram needs at least two bin edges");
  if (max_bins && *max_bins < 1) return Error::msg("max_bins must be at least 1");
  // The moments (one job: their sums are numpy's pairwise order) and the
  // counts (sixteen jobs over parts of the values, added up after) read the
  // values independently: for many values they share two threads when a
  // second core is free, with the same results as on one.
  constexpr size_t kTwoThreadsFrom = size_t{1} << 16;
  constexpr size_t kCountJobs = 16;
  // Each part has counters for every bin: parts only while those are few.
  constexpr size_t kPartsUpToEdges = size_t{1} << 14;
  const bool two = values.size() >= kTwoThreadsFrom;
  const size_t count_jobs = two && edges.size() <= kPartsUpToEdges ? kCountJobs : 1;
  std::vector<std::vector<int64_t>> parts(count_jobs);
  Moments m;
  parallel_for(1 + count_jobs, two ? 2 : 1, [&](size_t job) {
    if (job == 0) {
      m = moments(values);
      return;
    }
    const size_t part = job - 1;
    const size_t from = values.size() * part / count_jobs;
    const size_t to = values.size() * (part + 1) / count_jobs;
    parts[part] = count(values.subspan(from, to - from), edges, uniform);
  });
  std::vector<int64_t> counts = std::move(parts[0]);
  for (size_t part = 1; part < count_jobs; ++part) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += parts[part][i];
  }
  std::vector<double> limits(edges.begin(), edges.end());

  const size_t num_bins = counts.size();
  if (max_bins && num_bins > static_cast<uint64_t>(*max_bins)) {
    // As torch: groups of num_bins // max_bins bins (the last one padded),
    // which can leave more than max_bins groups.
    const size_t sub = num_bins / static_cast<size_t>(*max_bins);
    const size_t groups = (num_bins + sub - 1) / sub;
    std::vector<int64_t> grouped(groups, 0);
    for (size_t i = 0; i < num_bins; ++i) grouped[i / sub] += counts[i];
    std::vector<double> new_limits;
    new_limits.reserve(groups + 1);
    for (size_t i = 0; i < limits.size() - 1; i += sub) new_limits.push_back(limits[i]);
    new_limits.push_back(limits.back());
    counts = std::move(grouped);
    limits = std::move(new_limits);
  }

  // The support: from the first to the last bin with a count, plus the bin to
  // its left (an empty one in front when the first bin has a count), each
  // count paired with its bin's right edge.
  const size_t n = counts.size();
  size_t first = n;
  size_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] > 0) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == n) return Error::msg("The histogram is empty, please file a bug report.");
  tb::HistogramProto h;
  if (first == 0) h.bucket.push_back(0);
  for (size_t i = first == 0 ? 0 : first - 1; i <= last; ++i) h.bucket.push_back(static_cast<double>(counts[i]));
  h.bucket_limit.assign(limits.begin() + static_cast<ptrdiff_t>(first),
                        limits.begin() + static_cast<ptrdiff_t>(last + 2));

  h.min = m.lo;
  h.max = m.hi;
  h.num = static_cast<double>(values.size());
  h.sum = m.sum;
  h.sum_squares = m.sum_squares;
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kHisto>, std::move(h)), {}, std::nullopt};
}

template Result<std::vector<double>, Error> uniform_edges(std::span<const float>, int64_t);
template Result<std::vector<double>, Error> uniform_edges(std::span<const double>, int64_t);
template Result<tb::Summary::Value, Error> histogram(std::string_view, std::span<const float>, std::span<const double>,
                                                     bool, std::optional<int64_t>);
template Result<tb::Summary::Value, Error> histogram(std::string_view, std::span<const double>, std::span<const double>,
                                                     bool, std::optional<int64_t>);

Result<tb::Summary::Value, Error> image(std::string_view tag, const uint8_t* pixels, uint32_t height, uint32_t width,
                                        int channels) {
  tb::Summary::Image img;
  auto encoded = encode_png(img.encoded_image_string, pixels, width, height, channels);
  if (!encoded) return encoded.error();
  img.height = static_cast<int32_t>(height);
  img.width = static_cast<int32_t>(width);
  img.colorspace = channels;
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kImage>, std::move(img)), {}, std::nullopt};
}

tb::Summary::Value text(std::string_view tag, std::string_view text) {
  tb::TensorProto t;
  t.dtype = kDtString;
  t.string_val.emplace_back(text);
  t.tensor_shape = tb::TensorShapeProto{{tb::TensorShapeProto::Dim{1, {}}}, false};
  return with_tensor(std::string(tag) + "/text_summary", std::move(t), plugin_metadata("text"));
}

std::vector<tb::Summary::Value> hparams(const std::vector<HParam>& params,
                                        const std::vector<std::string>& metric_tags) {
  hparams::Experiment experiment;
  hparams::SessionStartInfo start;
  for (const HParam& p : params) {
    using V = hparams::Value;
    hparams::HParamInfo info;
    info.name = p.name;
    info.type = p.value.kind.index() == V::kNumberValue   ? hparams::kFloat64
                : p.value.kind.index() == V::kStringValue ? hparams::kString
                                                          : hparams::kBool;
    if (p.domain_discrete) info.domain = hparams::ListValue{*p.domain_discrete};
    experiment.hparam_infos.push_back(std::move(info));
    start.hparams.push_back(hparams::StructEntry{p.name, p.value});
  }
  for (const std::string& tag : metric_tags) {
    experiment.metric_infos.push_back(hparams::MetricInfo{hparams::MetricName{{}, tag}, {}, {}, 0});
  }
  auto value = [](const char* tag, std::string content) {
    return Value{tag, {}, {}, plugin_metadata("hparams", std::move(content))};
  };
  std::vector<Value> out;
  out.push_back(value("_hparams_/experiment", hparams::encode_plugin_data(std::move(experiment))));
  out.push_back(value("_hparams_/session_start_info", hparams::encode_plugin_data(std::move(start))));
  out.push_back(value("_hparams_/session_end_info",
                      hparams::encode_plugin_data(hparams::SessionEndInfo{hparams::kStatusSuccess})));
  return out;
}

}  // namespace plotwick::summaries
