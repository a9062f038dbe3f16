#include "core/wav.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/event_writer.h"
#include "core/record_format.h"
#include "proto/tensorboard.h"

namespace plotwick {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string wav_of(const std::vector<float>& samples, uint32_t rate) {
  std::string out;
  auto r = encode_wav(out, std::span<const float>(samples), rate);
  EXPECT_TRUE(r.ok());
  return out;
}

struct I16Case {
  const char* name;
  float x;
  int16_t want;
};
void PrintTo(const I16Case& c, std::ostream* os) { *os << c.name; }


class ToI16 : public testing::TestWithParam<I16Case> {};

TEST_P(ToI16, Converts) { EXPECT_EQ(to_i16(GetParam().x), GetParam().want) << GetParam().x; }

constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Samples, ToI16,
    testing::Values(I16Case{"zero", 0.0f, 0}, I16Case{"negative_zero", -0.0f, 0}, I16Case{"one", 1.0f, 32767},
                    I16Case{"minus_one", -1.0f, -32767}, I16Case{"two_clips", 2.0f, 32767},
                    I16Case{"minus_two_clips_to_minus_32767", -2.0f, -32767}, I16Case{"inf", kInf, 32767},
                    I16Case{"minus_inf", -kInf, -32767},
                    I16Case{"nan", std::numeric_limits<float>::quiet_NaN(), 0},
                    I16Case{"negative_nan", -std::numeric_limits<float>::quiet_NaN(), 0},
                    I16Case{"half_truncates", 0.5f, 16383}, I16Case{"minus_half_truncates", -0.5f, -16383},
                    I16Case{"one_step", 1.0f / 32767.0f, 1}, I16Case{"below_one_step", 0.00003f, 0},
                    // numpy: float32(x) * float32(32767) truncates to 12672; the
                    // double-precision product would give 12671.
                    I16Case{"single_precision_product", std::bit_cast<float>(uint32_t{1053163916}), 12672},
                    I16Case{"largest_below_one", std::nextafter(1.0f, 0.0f), 32766},
                    I16Case{"just_above_one", std::nextafter(1.0f, 2.0f), 32767},
                    I16Case{"just_below_minus_one", std::nextafter(-1.0f, -2.0f), -32767},
                    I16Case{"huge", 1e30f, 32767}, I16Case{"minus_huge", -1e30f, -32767}),
    [](const auto& test) { return std::string(test.param.name); });

// The conversion's steps as written: clip, multiply or saturate, truncate.
int16_t stepwise_i16(float x) {
  if (x < -1.0f) x = -1.0f;
  float y = x > 1.0f ? 32767.0f : x * 32767.0f;
  if (std::isnan(y)) return 0;
  return static_cast<int16_t>(std::trunc(y));
}

// Every 1021st bit pattern of a float (all signs, exponents, NaNs and
// infinities), through the encoder's loop, against the stepwise conversion.
TEST(Wav, EncoderAgreesWithTheStepwiseConversionAcrossFloats) {
  std::vector<float> samples;
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 1021)
    samples.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  std::string wav;
  ASSERT_TRUE(encode_wav(wav, std::span<const float>(samples), 8000).ok());
  ASSERT_EQ(wav.size(), kWavHeaderSize + 2 * samples.size());
  const auto* p = reinterpret_cast<const uint8_t*>(wav.data()) + kWavHeaderSize;
  size_t mismatches = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    auto got = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (got != stepwise_i16(samples[i]) && ++mismatches <= 5)
      ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<uint32_t>(samples[i]) << std::dec << ": " << got
                    << " != " << stepwise_i16(samples[i]);
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Wav, NoSamplesIsTheBareHeader) {
  EXPECT_EQ(wav_of({}, 44100),
            bytes({0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
                   0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58,
                   0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00}));
}

TEST(Wav, ThreeSamplesAt8000) {
  std::string wav = wav_of({0.0f, 1.0f, -1.0f}, 8000);
  ASSERT_EQ(wav.size(), 50u);
  std::string want = "RIFF" + bytes({42, 0, 0, 0}) + "WAVEfmt " + bytes({16, 0, 0, 0, 1, 0, 1, 0}) +
                     bytes({0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0}) + "data" + bytes({6, 0, 0, 0}) +
                     bytes({0x00, 0x00, 0xFF, 0x7F, 0x01, 0x80});
  EXPECT_EQ(wav, want);
}

TEST(Wav, AppendsToWhatTheBufferHolds) {
  std::string out = "xy";
  ASSERT_TRUE(encode_wav(out, std::span<const float>(), 8000).ok());
  EXPECT_EQ(out.substr(0, 2), "xy");
  EXPECT_EQ(out.substr(2, 4), "RIFF");
  EXPECT_EQ(out.size(), 46u);
}

TEST(Wav, SizeFieldsWrapModulo2To32) {
  struct Case {
    uint64_t n;
    uint32_t rate;
    uint32_t riff, byte_rate, data;
  };
  for (const Case& c : {Case{0x80000001ull, 0x80000001u, 38, 2, 2},  // 2n and 2r wrap
                        Case{0x7FFFFFEEull, 44100, 0, 88200, 0xFFFFFFDCu},  // 36 + 2n wraps to 0
                        Case{0, 0, 36, 0, 0}}) {
    uint8_t header[kWavHeaderSize];
    write_wav_header(header, c.n, c.rate);
    EXPECT_EQ(decode_fixed32(header + 4), c.riff) << c.n;
    EXPECT_EQ(decode_fixed32(header + 24), c.rate) << c.n;
    EXPECT_EQ(decode_fixed32(header + 28), c.byte_rate) << c.n;
    EXPECT_EQ(decode_fixed32(header + 40), c.data) << c.n;
  }
}

}  // namespace
}  // namespace plotwick
