#include "core/summaries.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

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
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kTensor>, std::move(tensor)), {},
               std::move(metadata)};
}

// numpy's pairwise summation (blocks of 128 summed with eight accumulators),
// so that sums of many values keep numpy's accuracy.
template <class F>
double pairwise(const double* p, size_t n, F f) {
  if (n < 8) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += f(p[i]);
    return s;
  }
  if (n <= 128) {
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = f(p[k]);
    size_t i = 8;
    for (; i + 8 <= n; i += 8) {
      for (int k = 0; k < 8; ++k) r[k] += f(p[i + k]);
    }
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += f(p[i]);
    return s;
  }
  size_t half = (n / 2) & ~size_t{7};
  return pairwise(p, half, f) + pairwise(p + half, n - half, f);
}

// -0.0 becomes +0.0, so that equal numbers get equal keys.
uint64_t order_key(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v + 0.0);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// Counting over fixed edges by the top 16 bits of each value's order key:
// the edges whose keys share a value's prefix are the only ones left to
// compare with, one or two for TensorBoard's default edges.
class PrefixTable {
 public:
  explicit PrefixTable(const std::vector<double>& edges) : edges_(edges), first_(kSlots + 1) {
    size_t e = 0;
    for (size_t slot = 0; slot <= kSlots; ++slot) {
      while (e < edges.size() && (order_key(edges[e]) >> 48) < slot) ++e;
      first_[slot] = static_cast<uint32_t>(e);
    }
  }
  // The number of edges <= v (v not NaN).
  size_t rank(double v) const {
    size_t slot = order_key(v) >> 48;
    const double* lo = edges_.data() + first_[slot];
    const double* hi = edges_.data() + first_[slot + 1];
    return static_cast<size_t>(std::upper_bound(lo, hi, v) - edges_.data());
  }

 private:
  static constexpr size_t kSlots = size_t{1} << 16;
  const std::vector<double>& edges_;
  std::vector<uint32_t> first_;
};

const PrefixTable& tensorflow_table() {
  static const PrefixTable table(tensorflow_edges());
  return table;
}

std::vector<int64_t> count(std::span<const double> values, std::span<const double> edges, bool uniform) {
  const size_t nbins = edges.size() - 1;
  std::vector<int64_t> counts(nbins, 0);
  const double lo = edges.front();
  const double hi = edges.back();
  const bool default_edges = !uniform && edges.data() == tensorflow_edges().data();
  const PrefixTable* table = default_edges ? &tensorflow_table() : nullptr;
  const double width = hi - lo;
  for (double v : values) {
    if (!(v >= lo && v <= hi)) continue;  // NaN too
    size_t i;
    if (uniform) {
      // numpy's uniform-bin index, then its correction against the edges.
      i = static_cast<size_t>((v - lo) / width * static_cast<double>(nbins));
      if (i >= nbins) i = nbins - 1;
      if (v < edges[i]) {
        --i;
      } else if (i + 1 < nbins && v >= edges[i + 1]) {
        ++i;
      }
    } else {
      size_t r = table ? table->rank(v)
                       : static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin());
      i = std::min(r - 1, nbins - 1);  // v == the last edge falls in the last bin
    }
    ++counts[i];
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

Result<std::vector<double>, Error> uniform_edges(std::span<const double> values, int64_t bins) {
  if (bins < 1) return Error::msg("`bins` must be positive, when an integer");
  if (values.empty()) return Error::msg("The input has no element.");
  double first = values[0];
  double last = values[0];
  for (double v : values) {
    if (v != v) {
      first = last = v;
      break;
    }
    first = std::min(first, v);
    last = std::max(last, v);
  }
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
  return edges;
}

Result<tb::Summary::Value, Error> histogram(std::string_view tag, std::span<const double> values,
                                            std::span<const double> edges, bool uniform,
                                            std::optional<int64_t> max_bins) {
  if (values.empty()) return Error::msg("The input has no element.");
  if (edges.size() < 2) return Error::msg("a histogram needs at least two bin edges");
  if (max_bins && *max_bins < 1) return Error::msg("max_bins must be at least 1");
  std::vector<int64_t> counts = count(values, edges, uniform);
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

  double lo = values[0];
  double hi = values[0];
  for (double v : values) {
    if (v != v) {
      lo = hi = v;
      break;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  h.min = lo;
  h.max = hi;
  h.num = static_cast<double>(values.size());
  h.sum = pairwise(values.data(), values.size(), [](double x) { return x; });
  h.sum_squares = pairwise(values.data(), values.size(), [](double x) { return x * x; });
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kHisto>, std::move(h)), {}, std::nullopt};
}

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

std::vector<tb::Summary::Value> hparams(const std::vector<HParam>& params, const std::vector<std::string>& metric_tags) {
  hparams::Experiment experiment;
  hparams::SessionStartInfo start;
  for (const HParam& p : params) {
    hparams::DataType type = std::holds_alternative<double>(p.value)        ? hparams::kFloat64
                             : std::holds_alternative<std::string>(p.value) ? hparams::kString
                                                                            : hparams::kBool;
    experiment.hparam_infos.push_back(hparams::HParamInfo{p.name, type, p.domain_discrete});
    start.hparams.emplace_back(p.name, p.value);
  }
  experiment.metric_tags = metric_tags;
  auto value = [](const char* tag, std::string content) {
    return Value{tag, {}, {}, plugin_metadata("hparams", std::move(content))};
  };
  std::vector<Value> out;
  out.push_back(value("_hparams_/experiment", hparams::encode_plugin_data(experiment)));
  out.push_back(value("_hparams_/session_start_info", hparams::encode_plugin_data(start)));
  out.push_back(value("_hparams_/session_end_info",
                      hparams::encode_plugin_data(hparams::SessionEndInfo{hparams::kStatusSuccess})));
  return out;
}

}  // namespace plotwick::summaries
