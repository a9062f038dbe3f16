// Summary builders: each turns one logged value into the Summary.Value that
// carries it in an event, the way TensorBoard's writers (torch's
// SummaryWriter in particular) lay it out. The event writer writes any of
// them with write_values().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/hparams.h"
#include "proto/tensorboard.h"

namespace plotwick::summaries {

// A scalar as simple_value.
tb::Summary::Value scalar(std::string_view tag, float value);

// A scalar as a one-element DT_FLOAT tensor (DT_DOUBLE with
// `double_precision`) with the "scalars" plugin's metadata.
tb::Summary::Value scalar_tensor(std::string_view tag, double value, bool double_precision);

// Samples (each clipped to -1..1) as a mono 16-bit WAV, content type
// "audio/wav". Fails only when the WAV bytes cannot be allocated.
Result<tb::Summary::Value, IoError> audio(std::string_view tag, std::span<const float> samples, uint32_t sample_rate);

// 16-bit samples as they are, `channels` interleaved per frame, as a WAV.
Result<tb::Summary::Value, IoError> audio_pcm16(std::string_view tag, std::span<const int16_t> samples,
                                                uint16_t channels, uint32_t sample_rate);

// ---- histograms ----

// TensorBoard's default bucket edges: 1e-12 growing by x1.1 while below
// 1e20, mirrored below zero, and 0.
const std::vector<double>& tensorflow_edges();

// numpy.histogram's edges for `bins` equal-width bins over the range of
// `values` (widened by 0.5 either side when all values are equal). Fails for
// bins < 1, no values, or a range that is not finite. T is float or double
// (each value taken as a double, as torch's astype(float) does).
template <class T>
Result<std::vector<double>, Error> uniform_edges(std::span<const T> values, int64_t bins);

// The histogram of `values` over ascending `edges` as torch's make_histogram
// builds it: numpy.histogram's counts (bins half-open, the last one closed;
// values outside the edges and NaN not counted), subsampled to at most
// `max_bins` groups of whole bins when there are more, then trimmed to the
// bins with counts plus one empty bin on the left; min, max, num, sum and
// sum of squares over all values. `uniform` says that the edges are
// uniform_edges, and tensorflow_edges() itself (the same vector) is counted by
// the values' bits: faster counts, the same result. Fails for no values, fewer
// than two edges, max_bins < 1, or nothing counted. T is float or double.
template <class T>
Result<tb::Summary::Value, Error> histogram(std::string_view tag, std::span<const T> values,
                                            std::span<const double> edges, bool uniform,
                                            std::optional<int64_t> max_bins);

extern template Result<std::vector<double>, Error> uniform_edges(std::span<const float>, int64_t);
extern template Result<std::vector<double>, Error> uniform_edges(std::span<const double>, int64_t);
extern template Result<tb::Summary::Value, Error> histogram(std::string_view, std::span<const float>,
                                                            std::span<const double>, bool, std::optional<int64_t>);
extern template Result<tb::Summary::Value, Error> histogram(std::string_view, std::span<const double>,
                                                            std::span<const double>, bool, std::optional<int64_t>);

// ---- images, text, hparams ----

// `height` x `width` pixels of `channels` (1 to 4) interleaved 8-bit samples,
// as a PNG image with that height, width and colourspace.
Result<tb::Summary::Value, Error> image(std::string_view tag, const uint8_t* pixels, uint32_t height, uint32_t width,
                                        int channels);

// `text` as the "text" plugin's DT_STRING tensor of shape [1], tag
// "<tag>/text_summary".
tb::Summary::Value text(std::string_view tag, std::string_view text);

struct HParam {
  std::string name;
  hparams::Value value;
  std::optional<std::vector<hparams::Value>> domain_discrete;
};

// The hparams plugin's three summaries for one session, in the order they
// are logged: the experiment (each hparam's name, type and discrete domain;
// the metric tags), the session start (the values) and the session end
// (status success).
std::vector<tb::Summary::Value> hparams(const std::vector<HParam>& params, const std::vector<std::string>& metric_tags);

}  // namespace plotwick::summaries
