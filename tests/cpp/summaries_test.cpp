// The builders behind plotwick_tb.SummaryWriter. Their events are compared
// with torch's own writer in tests/tb; these pin the edge cases of the
// histogram layout and the byte layouts that need no peer.
#include "core/summaries.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "core/png.h"
#include "core/wav.h"
#include "proto/hparams.h"

namespace plotwick {
namespace {

using Value = tb::Summary::Value;

// Throws std::bad_variant_access if the value holds another kind. The reference is valid only as
// long as v.
const tb::HistogramProto& histo_of(const Value& v) { return *std::get<Value::kHisto>(v.value); }

// Returns a copy because the result that owns the histogram ends with this call. The edges arrive
// as a vector of their own, so these tests take the generic counting path and not the one for the
// default edges.
tb::HistogramProto histogram(std::vector<double> values, std::vector<double> edges,
                             std::optional<int64_t> max_bins = std::nullopt) {
  auto r = summaries::histogram("h", std::span<const double>(values), edges, false, max_bins);
  EXPECT_TRUE(r.ok());
  return histo_of(r.value());
}

TEST(TensorflowEdges, MirroredAroundZeroFrom1e12Below1e20) {
  const auto& e = summaries::tensorflow_edges();
  // Zero sits alone between two halves of equal size, which makes the count odd and e[mid] the
  // zero edge.
  ASSERT_EQ(e.size() % 2, 1u);
  const size_t mid = e.size() / 2;
  EXPECT_EQ(e[mid], 0.0);
  EXPECT_EQ(e[mid + 1], 1e-12);
  EXPECT_LT(e.back(), 1e20);
  // The next step of the 1.1 growth would reach 1e20, so the last edge is the largest that stays
  // below it.
  EXPECT_GE(e.back() * 1.1, 1e20);
  for (size_t i = 1; i < e.size(); ++i) {
    EXPECT_LT(e[i - 1], e[i]);
    EXPECT_EQ(e[i], -e[e.size() - 1 - i]);
  }
}

// The bins count 0, 1, 2, 0. The empty bin before the first count stays, the one after the last
// count is dropped, and each limit is the right edge of its bin.
TEST(Histogram, KeepsOneEmptyBucketOnTheLeft) {
  auto h = histogram({1.5, 2.5, 2.7}, {0, 1, 2, 3, 4});
  EXPECT_EQ(h.bucket, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(h.bucket_limit, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(h.min, 1.5);
  EXPECT_EQ(h.max, 2.7);
  EXPECT_EQ(h.num, 3);
  EXPECT_DOUBLE_EQ(h.sum, 6.7);
  EXPECT_DOUBLE_EQ(h.sum_squares, 1.5 * 1.5 + 2.5 * 2.5 + 2.7 * 2.7);
}

// The bins count 1, 0, so there is no empty bin on the left to keep. A zero bucket limited by the
// first edge, 0, goes in front.
TEST(Histogram, AddsAnEmptyBucketWhenTheFirstBinHasCounts) {
  auto h = histogram({0.5}, {0, 1, 2});
  EXPECT_EQ(h.bucket, (std::vector<double>{0, 1}));
  EXPECT_EQ(h.bucket_limit, (std::vector<double>{0, 1}));
}

// 2.0 equals the last edge and still counts in the bin from 1 to 2. The other three values land in
// no bin, but num covers all four and the NaN carries into min, max and sum.
TEST(Histogram, LastBinIsClosedAndOutsideValuesAndNanAreNotCounted) {
  auto h = histogram({2.0, -5.0, NAN, 9.0}, {0, 1, 2});
  EXPECT_EQ(h.bucket, (std::vector<double>{0, 1}));
  EXPECT_EQ(h.bucket_limit, (std::vector<double>{1, 2}));
  EXPECT_TRUE(std::isnan(h.min) && std::isnan(h.max) && std::isnan(h.sum));
  EXPECT_EQ(h.num, 4);
}

TEST(Histogram, MaxBinsGroupsWholeBinsAndPadsTheLast) {
  // 5 bins, max_bins 2: groups of 5 // 2 = 2 bins, so 3 groups (not a cap).
  auto h = histogram({0.5, 1.5, 2.5, 3.5, 4.5, 4.6}, {0, 1, 2, 3, 4, 5}, 2);
  // Each group holds two values. The third group has only the bin from 4 to 5, so its limit stops
  // at 5, and the leading zero is the added empty bucket because the first group has counts.
  EXPECT_EQ(h.bucket, (std::vector<double>{0, 2, 2, 2}));
  EXPECT_EQ(h.bucket_limit, (std::vector<double>{0, 2, 4, 5}));
}

TEST(Histogram, RefusesWhatTorchRefuses) {
  std::vector<double> none;
  EXPECT_FALSE(
      summaries::histogram("h", std::span<const double>(none), summaries::tensorflow_edges(), false, std::nullopt)
          .ok());
  // 1e21 lies past the last default edge, so no bin counts it and the histogram is refused
  // although it has a value.
  std::vector<double> beyond = {1e21};
  auto r =
      summaries::histogram("h", std::span<const double>(beyond), summaries::tensorflow_edges(), false, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "The histogram is empty, please file a bug report.");
}

TEST(Histogram, DefaultEdgesCountAsABinarySearchDoes) {
  // The prefix-table count against std::upper_bound over the same edges.
  const auto& e = summaries::tensorflow_edges();
  std::vector<double> values;
  // Each sampled edge gives a value on it, one just below it and one between it and a neighbour,
  // so a count that is off by one bin shows. At the first edge, the last two fall outside the
  // range.
  for (size_t i = 0; i < e.size(); i += 7) {
    values.push_back(e[i]);
    values.push_back(std::nextafter(e[i], -HUGE_VAL));
    values.push_back(e[i] * 1.05);
  }
  // Compares equal to 0.0 but differs in its sign bit, so a table lookup on the bits could place
  // it in another bin.
  values.push_back(-0.0);
  auto fast = summaries::histogram("h", std::span<const double>(values), e, false, std::nullopt);
  std::vector<double> copy(e.begin(), e.end());  // another address: the generic path
  auto slow = summaries::histogram("h", std::span<const double>(values), copy, false, std::nullopt);
  ASSERT_TRUE(fast.ok() && slow.ok());
  EXPECT_EQ(histo_of(fast.value()), histo_of(slow.value()));
}

// The moments' four-lane (AVX2) and two-lane (SSE2) blocks give the same
// sums bit for bit, over every block length and the pairwise halving of a
// long input; min and max are equal (only a zero's sign may differ).
template <class T>
void expect_both_widths_agree(const std::vector<T>& values, const std::string& what) {
  const auto& edges = summaries::tensorflow_edges();
  auto wide = summaries::histogram("h", std::span<const T>(values), edges, false, std::nullopt);
  allow_cpu_extensions(false);
  auto narrow = summaries::histogram("h", std::span<const T>(values), edges, false, std::nullopt);
  // Restored before the first assertion, because a failed ASSERT or the early return below would
  // otherwise leave the extensions off for later tests.
  allow_cpu_extensions(true);
  ASSERT_EQ(wide.ok(), narrow.ok()) << what;
  // A refusal on both widths counts as agreement. A lone -1e300, for example, falls in no bin.
  if (!wide.ok()) return;
  const tb::HistogramProto &a = histo_of(wide.value()), &b = histo_of(narrow.value());
  // Any NaN is the same result: which payload comes through is the compiler's.
  auto same_bits = [](double x, double y) {
    return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y) || (std::isnan(x) && std::isnan(y));
  };
  EXPECT_TRUE(same_bits(a.sum, b.sum)) << what;
  EXPECT_TRUE(same_bits(a.sum_squares, b.sum_squares)) << what;
  EXPECT_TRUE(a.min == b.min || (std::isnan(a.min) && std::isnan(b.min))) << what;
  EXPECT_TRUE(a.max == b.max || (std::isnan(a.max) && std::isnan(b.max))) << what;
  EXPECT_EQ(a.bucket, b.bucket) << what;
}

TEST(Histogram, MomentsAreTheSameOnEitherVectorWidth) {
  // A fixed seed makes a failure repeatable. It must not be zero, since shifts and xors would then
  // yield zero forever.
  uint64_t state = 0x853C49E6748FEA9Bu;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const double special[] = {0.0, -0.0, 1e-40, -1e-45, 3.4e38, -1e300, INFINITY, -INFINITY, NAN};
  // The sizes lie just below, at and just above 8 and 128, where leftover values are handled
  // differently, and 70001 is long enough for repeated halving.
  for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{127}, size_t{128}, size_t{129}, size_t{1000},
                   size_t{70001}}) {
    // Variant 0 has no special values, 1 plants only 0.0, 2 draws from all but NaN, and 3 includes
    // NaN. NaN gets its own variant because it would hide differences in the sums.
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<double> d(n);
      std::vector<float> f(n);
      for (size_t i = 0; i < n; ++i) {
        // Wide-ranging values whose sums round differently in another order.
        const double x = std::ldexp(static_cast<double>(next() % 2000001) - 1e6, static_cast<int>(next() % 40) - 20);
        d[i] = x;
        f[i] = static_cast<float>(x);
      }
      if (variant > 0) {
        // Plants 1 + n / 50 values, so 21 for n = 1000 and one even for n = 1. Positions may
        // repeat.
        for (size_t k = 0; k < 1 + n / 50; ++k) {
          const size_t at = next() % n;
          const double v = special[(variant == 1 ? 0 : next()) % (variant == 3 ? 9 : 8)];
          d[at] = v;
          f[at] = static_cast<float>(v);
        }
      }
      const std::string what = "n " + std::to_string(n) + " variant " + std::to_string(variant);
      expect_both_widths_agree(d, what + " double");
      expect_both_widths_agree(f, what + " float");
    }
  }
}

// A range from 2 to 2 has no width, so it grows by 0.5 on each side and four bins of 0.25 fit. An
// infinite range has no finite bin width and is refused.
TEST(UniformEdges, WidensARangeOfOneValue) {
  std::vector<double> values = {2.0, 2.0};
  auto e = summaries::uniform_edges(std::span<const double>(values), 4);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value(), (std::vector<double>{1.5, 1.75, 2.0, 2.25, 2.5}));
  std::vector<double> inf = {1.0, INFINITY};
  EXPECT_FALSE(summaries::uniform_edges(std::span<const double>(inf), 4).ok());
}

TEST(Wav, StereoHeaderAndInterleavedFrames) {
  std::string out;
  std::vector<int16_t> samples = {1, -1, 2, -2};  // two frames: (1, -1), (2, -2)
  ASSERT_TRUE(encode_wav_pcm16(out, samples, 2, 8000).ok());
  ASSERT_EQ(out.size(), kWavHeaderSize + 8);
  // Little-endian. The cast to uint8_t keeps a byte such as 0xff at 255 where char is signed;
  // otherwise it would turn negative and spoil the OR.
  auto u16 = [&](size_t at) { return static_cast<uint8_t>(out[at]) | static_cast<uint8_t>(out[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16; };
  EXPECT_EQ(u16(22), 2);       // channels
  EXPECT_EQ(u32(24), 8000u);   // frames per second
  // 8000 frames of two channels with two bytes each.
  EXPECT_EQ(u32(28), 32000u);  // bytes per second
  EXPECT_EQ(u16(32), 4);       // bytes per frame
  EXPECT_EQ(u32(40), 8u);      // data bytes
  EXPECT_EQ(u16(44), 1);
  // The second sample, -1 in two's complement, follows the first directly, which shows that the
  // channels alternate within a frame.
  EXPECT_EQ(u16(46), 0xffff);
}

TEST(Png, HeaderFieldsForEachChannelCount) {
  // Indexed by channel count, so entry 0 is only padding.
  const uint8_t kColourType[5] = {0, 0, 4, 2, 6};
  for (int channels = 1; channels <= 4; ++channels) {
    std::vector<uint8_t> pixels(static_cast<size_t>(3 * 5 * channels), 7);
    std::string out;
    ASSERT_TRUE(encode_png(out, pixels.data(), 5, 3, channels).ok());
    EXPECT_EQ(out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(out.substr(12, 4), "IHDR");
    // The width is a four-byte big-endian field at 16 to 19, so a small value sits in its last
    // byte. The height follows at 20 to 23.
    EXPECT_EQ(static_cast<uint8_t>(out[19]), 5);  // width, big-endian
    EXPECT_EQ(static_cast<uint8_t>(out[23]), 3);  // height
    EXPECT_EQ(static_cast<uint8_t>(out[24]), 8);
    EXPECT_EQ(static_cast<uint8_t>(out[25]), kColourType[channels]);
    // A chunk ends with a four-byte checksum, and this last one has no data, so its type starts 8
    // bytes before the end.
    EXPECT_EQ(out.substr(out.size() - 8, 4), "IEND");
  }
  std::string out;
  uint8_t px[4] = {};
  // A zero width and a fifth channel must both be refused before anything is written to out.
  EXPECT_FALSE(encode_png(out, px, 0, 1, 3).ok());
  EXPECT_FALSE(encode_png(out, px, 1, 1, 5).ok());
  EXPECT_TRUE(out.empty());
}

TEST(Hparams, PluginDataBytes) {
  // HParamsPluginData{session_end_info: {status: STATUS_SUCCESS}}
  EXPECT_EQ(hparams::encode_plugin_data(hparams::SessionEndInfo{hparams::kStatusSuccess}),
            std::string("\x22\x02\x08\x01", 4));
  // An empty session start is still written (a oneof member).
  EXPECT_EQ(hparams::encode_plugin_data(hparams::SessionStartInfo{}), std::string("\x1a\x00", 2));
  // {hparams: {"b": {bool_value: false}}}: the member is written at its default.
  hparams::SessionStartInfo start;
  hparams::Value b;
  // emplace makes the bool the chosen member. Since false is also the default, an encoder that
  // skips defaults would lose the value.
  b.kind.emplace<hparams::Value::kBoolValue>(false);
  start.hparams.push_back({"b", b});
  // The length is given because the bytes contain a zero that would end a C string. The literal is
  // split before b because b is a hex digit and would join the escape in front of it.
  EXPECT_EQ(hparams::encode_plugin_data(start), std::string("\x1a\x09\x0a\x07\x0a\x01"
                                                            "b\x12\x02\x20\x00",
                                                            11));
}

}  // namespace
}  // namespace plotwick
