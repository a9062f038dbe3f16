/*
 * Tests turning float samples into 16-bit mono WAV bytes and reading a WAV header back. Sample
 * conversion is checked twice, by a table of single values and by a sweep of float bit patterns
 * that goes through the whole encoder and compares with a slow local model. Header output is
 * compared byte for byte with hand-written expectations. The reading tests go the other way: small
 * helpers build RIFF data, much of it malformed, and a table gives the fields that must still be
 * recovered. The byte helpers serve both directions.
 */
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

// Builds the string byte by byte, so zero bytes survive, which a plain C string literal conversion
// would cut at. Values above 127 are accepted because the list holds ints.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string wav_of(const std::vector<float>& samples, uint32_t rate) {
  std::string out;
  auto r = encode_wav(out, std::span<const float>(samples), rate);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so only compiles in void
  // functions.
  EXPECT_TRUE(r.ok());
  return out;
}

struct I16Case {
  const char* name;
  float x;
  int16_t want;
};
// googletest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const I16Case& c, std::ostream* os) { *os << c.name; }


class ToI16 : public testing::TestWithParam<I16Case> {};

TEST_P(ToI16, Converts) { EXPECT_EQ(to_i16(GetParam().x), GetParam().want) << GetParam().x; }

constexpr float kInf = std::numeric_limits<float>::infinity();

// The scale is 32767 on both sides, so -32768 is not expected even for minus infinity. Fractions
// truncate toward zero: 0.5 * 32767 = 16383.5 gives 16383, and the negative gives -16383. The last
// argument makes the names part of the test names, so they must be unique and hold only letters,
// digits and underscores.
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
  // A NaN fails this comparison and the next one, so it passes through the multiplication and is
  // still NaN at the check below.
  if (x < -1.0f) x = -1.0f;
  float y = x > 1.0f ? 32767.0f : x * 32767.0f;
  // Must come before the cast, because converting a NaN to an integer is undefined behaviour.
  // Everything else is within -32767 to 32767 by now.
  if (std::isnan(y)) return 0;
  return static_cast<int16_t>(std::trunc(y));
}

// Every 1021st bit pattern of a float (all signs, exponents, NaNs and
// infinities), through the encoder's loop, against the stepwise conversion.
TEST(Wav, EncoderAgreesWithTheStepwiseConversionAcrossFloats) {
  std::vector<float> samples;
  // The counter is 64 bits wide because a 32-bit one would wrap and never exceed the limit, so the
  // loop would not end. The sweep makes about 4.2 million samples.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 1021)
    samples.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  std::string wav;
  ASSERT_TRUE(encode_wav(wav, std::span<const float>(samples), 8000).ok());
  // Fatal on failure, since the loop below reads two bytes per sample after the header.
  ASSERT_EQ(wav.size(), kWavHeaderSize + 2 * samples.size());
  const auto* p = reinterpret_cast<const uint8_t*>(wav.data()) + kWavHeaderSize;
  size_t mismatches = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first. Bytes 0x01, 0x80 combine to 0x8001 = 32769, which the cast turns into
    // -32767. The unsigned pointer keeps the low byte from being sign-extended.
    auto got = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    // The count rises only on a mismatch; the first five are printed, and the total is checked
    // after the loop.
    if (got != stepwise_i16(samples[i]) && ++mismatches <= 5)
      ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<uint32_t>(samples[i]) << std::dec << ": " << got
                    << " != " << stepwise_i16(samples[i]);
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Wav, NoSamplesIsTheBareHeader) {
  // With no data the RIFF size is 36 (0x24), the 44-byte header less its first 8 bytes. The rate
  // 44100 is 0xAC44, and the byte rate is twice that, 88200 or 0x15888.
  EXPECT_EQ(wav_of({}, 44100),
            bytes({0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
                   0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58,
                   0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00}));
}

TEST(Wav, ThreeSamplesAt8000) {
  std::string wav = wav_of({0.0f, 1.0f, -1.0f}, 8000);
  ASSERT_EQ(wav.size(), 50u);
  // Six data bytes make the RIFF size 36 + 6 = 42. The samples 0, 32767 and -32767 end up as 00
  // 00, FF 7F and 01 80.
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
  // The header is written from a count alone, so huge sizes need no samples. In the first case 2n
  // = 0x100000002 keeps only 2, and the RIFF size becomes 36 + 2 = 38.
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


// ---- Reading a header back ----

std::string le32(uint32_t v) { return bytes({int(v & 0xff), int((v >> 8) & 0xff), int((v >> 16) & 0xff), int(v >> 24)}); }

// A "fmt " chunk body of `size` bytes (at least 16): PCM, `channels`, `rate`,
// block align 2 * channels, 16 bits.
std::string fmt_chunk(uint32_t size, int channels, uint32_t rate) {
  std::string body = bytes({1, 0, channels, 0}) + le32(rate) + le32(rate * 2 * channels) +
                     bytes({2 * channels, 0, 16, 0});
  // Extra bytes are zeros. No pad byte is added after an odd size, so a case that puts another
  // chunk behind it must supply one.
  body.resize(size, '\0');
  return "fmt " + le32(size) + body;
}

// The size field counts the four bytes of "WAVE" plus the chunks, but not the first eight bytes.
std::string riff(const std::string& chunks) { return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

struct InfoCase {
  const char* name;
  std::string wav;
  bool is_wav;
  double rate, channels, frames;  // NaN: not known
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class WavInfoTable : public ::testing::TestWithParam<InfoCase> {};

TEST_P(WavInfoTable, ReadsWithinTheBytes) {
  const InfoCase& c = GetParam();
  // A copy exactly as long as the case, so that any read past it is caught
  // by the sanitizers.
  std::vector<char> exact(c.wav.begin(), c.wav.end());
  WavInfo info{};
  EXPECT_EQ(read_wav_info(std::string_view(exact.data(), exact.size()), &info), c.is_wav);
  // NaN never equals itself, so an expected NaN needs its own test. Rejected inputs are held to
  // this too: their three fields must be NaN.
  auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  EXPECT_TRUE(same(info.sample_rate, c.rate)) << info.sample_rate;
  EXPECT_TRUE(same(info.num_channels, c.channels)) << info.num_channels;
  EXPECT_TRUE(same(info.length_frames, c.frames)) << info.length_frames;
}

// Frames come from the bytes present, not the claimed size: "stereo_data_cut_short" claims 400
// bytes but holds 10, which at 4 bytes a frame is 2 whole frames. In "chunk_size_wraps", 32-bit
// arithmetic on the padded size would reach 0 and find the fmt chunk right behind, so NaN is
// expected to show that it was not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavInfoTable,
    ::testing::Values(
        InfoCase{"encoded", wav_of({0.5f, -0.5f, 0.25f}, 8000), true, 8000, 1, 3},
        InfoCase{"stereo_data_cut_short", riff(fmt_chunk(16, 2, 44100) + "data" + le32(400) + std::string(10, 'x')),
                 true, 44100, 2, 2},
        // An odd-sized fmt chunk ending exactly at the end: its pad byte is
        // not there.
        InfoCase{"odd_fmt_at_end", riff(fmt_chunk(17, 1, 16000)), true, 16000, 1, kNaN},
        InfoCase{"odd_fmt_then_data", riff(fmt_chunk(17, 1, 16000) + std::string(1, '\0') + "data" + le32(8) +
                                           std::string(8, 'x')),
                 true, 16000, 1, 4},
        InfoCase{"chunk_size_past_the_end", riff("LIST" + le32(0xfffffff0u) + "abcd"), true, kNaN, kNaN, kNaN},
        InfoCase{"chunk_size_wraps", riff("junk" + le32(0xffffffffu) + fmt_chunk(16, 1, 8000)), true, kNaN, kNaN,
                 kNaN},
        InfoCase{"fmt_too_short", riff(fmt_chunk(16, 1, 8000).substr(0, 8 + 10)), true, kNaN, kNaN, kNaN},
        InfoCase{"fmt_claims_less_than_16", riff("fmt " + le32(4) + "abcd" + "data" + le32(2) + "xy"), true, kNaN,
                 kNaN, kNaN},
        InfoCase{"data_before_fmt", riff("data" + le32(2) + "xy" + fmt_chunk(16, 1, 8000)), true, kNaN, kNaN, kNaN},
        InfoCase{"zero_block_align", riff(fmt_chunk(16, 0, 8000) + "data" + le32(4) + "abcd"), true, 8000, 0, kNaN},
        InfoCase{"header_cut_inside_chunk_header", riff(fmt_chunk(16, 1, 8000) + "da"), true, 8000, 1, kNaN},
        InfoCase{"bare_riff", riff(""), true, kNaN, kNaN, kNaN},
        InfoCase{"not_riff", std::string("RIFX\0\0\0\0WAVE", 12), false, kNaN, kNaN, kNaN},
        InfoCase{"too_short", "RIFF", false, kNaN, kNaN, kNaN},
        InfoCase{"empty", "", false, kNaN, kNaN, kNaN}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace plotwick
