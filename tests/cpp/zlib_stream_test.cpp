// zlib streams and CRC-32 in whichever build this is: with libdeflate, the
// built-in stored blocks and table CRC are checked against it; without it,
// the same round trips run on the stored blocks alone.
#include "core/zlib_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/png.h"
#include "core/png_decode.h"

namespace plotwick::zlib_stream {
namespace {

bool with_libdeflate() { return std::string(backend()) == "libdeflate"; }

// Compressible but not trivial: runs of a few values with noise.
std::vector<uint8_t> sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i / 97) % 7 * 31 + (rng() % 4 == 0 ? rng() % 5 : 0));
  return v;
}

TEST(ZlibStream, Crc32CheckValue) {
  // The CRC catalogue's check value of CRC-32/ISO-HDLC (zlib's and PNG's).
  const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(crc32(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(crc32_portable(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(crc32(0x1234u, nullptr, 0), 0x1234u);
}

TEST(ZlibStream, Crc32PortableAgreesInPieces) {
  const std::vector<uint8_t> data = sample(100000, 1);
  for (size_t n : {size_t{1}, size_t{3}, size_t{64}, size_t{4097}, data.size()}) {
    for (size_t cut : {size_t{0}, n / 3, n}) {
      const uint32_t whole = crc32(0, data.data(), n);
      EXPECT_EQ(crc32_portable(0, data.data(), n), whole) << n;
      EXPECT_EQ(crc32_portable(crc32_portable(0, data.data(), cut), data.data() + cut, n - cut), whole)
          << n << " " << cut;
    }
  }
}

// Sizes around a stored block's limit of 65535 bytes.
class Sizes : public ::testing::TestWithParam<size_t> {};

TEST_P(Sizes, StoredBlocksInflate) {
  const std::vector<uint8_t> data = sample(GetParam(), 2);
  std::vector<uint8_t> stream;
  store(data.data(), data.size(), stream);
  std::vector<uint8_t> back(data.size() + 1, 0xEE);
  ASSERT_EQ(decompress(stream.data(), stream.size(), back.data(), data.size()), Status::kOk);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_EQ(back.back(), 0xEE);
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(inflate_stored(stream.data(), stream.size(), back.data(), data.size()), Status::kOk);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
}

TEST_P(Sizes, CompressedInflatesToExactlyItsSize) {
  const std::vector<uint8_t> data = sample(GetParam(), 3);
  std::vector<uint8_t> stream;
  ASSERT_EQ(compress(data.data(), data.size(), 6, stream), Status::kOk);
  if (with_libdeflate() && data.size() > 1000) {
    EXPECT_LT(stream.size(), data.size() / 2);
  }
  std::vector<uint8_t> back(data.size() + 1);
  ASSERT_EQ(decompress(stream.data(), stream.size(), back.data(), data.size()), Status::kOk);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  // One byte more or fewer than the stream holds is refused.
  EXPECT_EQ(decompress(stream.data(), stream.size(), back.data(), data.size() + 1), Status::kBadData);
  if (!data.empty()) {
    EXPECT_EQ(decompress(stream.data(), stream.size(), back.data(), data.size() - 1), Status::kBadData);
  }
}

// compress_runs on data that takes each of its ways: noise (stored blocks),
// a few bytes (the fixed code), runs at each distance, and counts so skewed
// (Fibonacci's) that an unlimited Huffman code would be deeper than 15 bits.
TEST_P(Sizes, RunsInflateToExactlyTheData) {
  if (!with_libdeflate()) GTEST_SKIP() << "Huffman blocks need libdeflate's inflater here";
  std::mt19937 rng(4);
  std::vector<std::vector<uint8_t>> inputs(4, std::vector<uint8_t>(GetParam()));
  for (uint8_t& v : inputs[0]) v = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < GetParam(); ++i) {
    inputs[1][i] = static_cast<uint8_t>(i % 4 == 0 ? rng() % 3 : i / 9 % 5);
    inputs[2][i] = static_cast<uint8_t>(i < 4 || rng() % 3 ? i % 4 * 60 : rng());
  }
  size_t at = 0;
  for (uint32_t symbol = 0, a = 1, b = 1; at < GetParam(); ++symbol, std::swap(a, b), b += a) {
    for (uint32_t k = 0; k < a && at < GetParam(); ++k) inputs[3][at++] = static_cast<uint8_t>(symbol * 37);
  }
  std::shuffle(inputs[3].begin(), inputs[3].end(), rng);  // literals, not runs
  for (size_t kind = 0; kind < inputs.size(); ++kind) {
    const std::vector<uint8_t>& data = inputs[kind];
    for (int distance = 1; distance <= 4; ++distance) {
      std::vector<uint8_t> stream;
      compress_runs(data.data(), data.size(), distance, stream);
      std::vector<uint8_t> back(data.size() + 1);
      ASSERT_EQ(decompress(stream.data(), stream.size(), back.data(), data.size()), Status::kOk)
          << "kind " << kind << " distance " << distance;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << "kind " << kind << " distance " << distance;
      EXPECT_EQ(decompress(stream.data(), stream.size(), back.data(), data.size() + 1), Status::kBadData);
      // Never above stored blocks (5 bytes a block of at most 32 Ki symbols):
      // each block takes the shortest way.
      EXPECT_LE(stream.size(), data.size() + 5 * (data.size() / 32768 + 1) + 6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ZlibStream, Sizes,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{5}, size_t{65535}, size_t{65536},
                                           size_t{200000}));

TEST(ZlibStream, DamagedStoredStreamsAreRefused) {
  const std::vector<uint8_t> data = sample(70000, 4);  // two blocks
  std::vector<uint8_t> good;
  store(data.data(), data.size(), good);
  struct Case {
    const char* what;
    size_t at;
    uint8_t xor_with;
  } cases[] = {
      {"compression method", 0, 0x01},
      {"header check", 1, 0x01},
      {"preset dictionary", 1, 0x21},
      {"block type 3", 2, 0x06},
      {"length", 3, 0x01},
      {"inverted length", 5, 0x01},
      {"a data byte", 100, 0x01},
      {"last block flag", 2, 0x01},
      {"second block's length", 2 + 5 + 65535 + 1, 1},
      {"check value", good.size() - 1, 0x01},
  };
  std::vector<uint8_t> out(data.size());
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.at] ^= c.xor_with;
    EXPECT_EQ(inflate_stored(bad.data(), bad.size(), out.data(), out.size()), Status::kBadData) << c.what;
    EXPECT_NE(decompress(bad.data(), bad.size(), out.data(), out.size()), Status::kOk) << c.what;
  }
  for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, size_t{1000}, good.size() - 1}) {
    EXPECT_EQ(inflate_stored(good.data(), cut, out.data(), out.size()), Status::kBadData) << cut;
    EXPECT_NE(decompress(good.data(), cut, out.data(), out.size()), Status::kOk) << cut;
  }
}

TEST(ZlibStream, CompressedBlocksNeedAnInflater) {
  // zlib.compress(b"") of Python: one fixed-Huffman block (BTYPE 01), empty.
  const uint8_t empty_fixed[] = {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  uint8_t out[1];
  EXPECT_EQ(inflate_stored(empty_fixed, sizeof empty_fixed, out, 0), Status::kUnavailable);
  EXPECT_EQ(decompress(empty_fixed, sizeof empty_fixed, out, 0),
            with_libdeflate() ? Status::kOk : Status::kUnavailable);
}

TEST(ZlibStream, PngRoundTripsThroughThisBuild) {
  const std::vector<uint8_t> pixels = sample(37 * 23 * 3, 5);
  std::string png;
  ASSERT_TRUE(encode_png(png, pixels.data(), 37, 23, 3).ok());
  auto back = decode_png(reinterpret_cast<const uint8_t*>(png.data()), png.size());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back.value().pixels, pixels);
}

}  // namespace
}  // namespace plotwick::zlib_stream
