#include "base/cpu.h"
#include "core/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace plotwick::crc32c {
namespace {

// The inverse of mask(), to show that masking loses nothing.
uint32_t unmask(uint32_t masked) {
  uint32_t rot = masked - 0xA282EAD8u;
  return (rot >> 17) | (rot << 15);
}

// Straight from the definition, one bit per step: independent of the
// byte table and of the hardware instructions.
uint32_t crc_bitwise(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Portable {
  static uint32_t extend(uint32_t crc, const uint8_t* d, size_t n) { return extend_portable(crc, d, n); }
  static bool available() { return true; }
};
struct Hardware {
  static uint32_t extend(uint32_t crc, const uint8_t* d, size_t n) { return extend_hardware(crc, d, n); }
  static bool available() { return have_crc32c(); }
};
struct Dispatched {
  static uint32_t extend(uint32_t crc, const uint8_t* d, size_t n) { return crc32c::extend(crc, d, n); }
  static bool available() { return true; }
};

template <class Impl>
class Crc32cTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Impl::available()) GTEST_SKIP() << "no CRC-32C instructions on this CPU";
  }
  static uint32_t crc(const uint8_t* d, size_t n) { return Impl::extend(0, d, n); }
  static uint32_t crc(const std::string& s) { return crc(bytes(s), s.size()); }
};

using Implementations = ::testing::Types<Portable, Hardware, Dispatched>;
TYPED_TEST_SUITE(Crc32cTest, Implementations);

TYPED_TEST(Crc32cTest, CheckValues) {
  struct Case {
    std::string data;
    uint32_t crc;
    uint32_t masked;
  };
  const Case cases[] = {
      {"", 0x00000000u, 0xA282EAD8u},
      {"123456789", 0xE3069283u, 0xC78AB0E5u},
      {"abc", 0x364B3FB7u, 0x21F1576Eu},
      {std::string(8, '\0'), 0x8C28B28Au /* unmask(0x07980329) */, 0x07980329u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(this->crc(c.data), c.crc);
    EXPECT_EQ(mask(this->crc(c.data)), c.masked);
  }
}

// The iSCSI test vectors (RFC 3720, B.4), 32 bytes each.
TYPED_TEST(Crc32cTest, Rfc3720Vectors) {
  uint8_t zeros[32], ones[32], up[32], down[32];
  for (int i = 0; i < 32; ++i) {
    zeros[i] = 0;
    ones[i] = 0xFF;
    up[i] = static_cast<uint8_t>(i);
    down[i] = static_cast<uint8_t>(31 - i);
  }
  EXPECT_EQ(this->crc(zeros, 32), 0x8A9136AAu);
  EXPECT_EQ(this->crc(ones, 32), 0x62A8AB43u);
  EXPECT_EQ(this->crc(up, 32), 0x46DD794Eu);
  EXPECT_EQ(this->crc(down, 32), 0x113FDB5Cu);
}

// Every length up to 300 at every start offset within a word, then lengths
// around the sizes where the hardware path changes strategy, then 1 MiB.
TYPED_TEST(Crc32cTest, MatchesBitwiseDefinition) {
  std::mt19937 rng(20240601);
  std::vector<uint8_t> buf((1 << 20) + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());

  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n <= 300; ++n) {
      ASSERT_EQ(this->crc(buf.data() + offset, n), crc_bitwise(buf.data() + offset, n))
          << "offset " << offset << " length " << n;
    }
  }
  for (size_t stripe : {256u, 4096u}) {
    for (size_t n : {3 * stripe - 1, 3 * stripe, 3 * stripe + 7, 6 * stripe + 3 * 256 + 9}) {
      for (size_t offset : {0u, 3u}) {
        ASSERT_EQ(this->crc(buf.data() + offset, n), crc_bitwise(buf.data() + offset, n))
            << "offset " << offset << " length " << n;
      }
    }
  }
  for (size_t offset : {0u, 5u}) {
    ASSERT_EQ(this->crc(buf.data() + offset, 1 << 20), crc_bitwise(buf.data() + offset, 1 << 20));
  }
}

// extend() continues a finished CRC: any split gives the CRC of the whole.
TYPED_TEST(Crc32cTest, ExtendChains) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(20000);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  const uint32_t whole = crc_bitwise(buf.data(), buf.size());
  for (size_t split : {0u, 1u, 9u, 13u, 768u, 1000u, 12289u, 20000u}) {
    uint32_t head = TypeParam::extend(0, buf.data(), split);
    EXPECT_EQ(TypeParam::extend(head, buf.data() + split, buf.size() - split), whole) << "split " << split;
  }
  EXPECT_EQ(TypeParam::extend(TypeParam::extend(0, bytes(std::string("1234")), 4), bytes(std::string("56789")), 5),
            0xE3069283u);
}

TEST(Crc32cMask, RotatesAndOffsetsWithWrapAround) {
  EXPECT_EQ(mask(0xFFFFFFFFu), 0xA282EAD7u);  // rotates to itself; the addition wraps
  EXPECT_EQ(mask(0u), 0xA282EAD8u);
  EXPECT_EQ(mask(0x00008000u), 0xA282EAD9u);  // bit 15 rotates down to bit 0
  for (uint32_t c : {0u, 1u, 0xE3069283u, 0x80000000u, 0xFFFFFFFFu, 0x5D7C1528u}) {
    EXPECT_EQ(unmask(mask(c)), c);
  }
}

TEST(Crc32cMask, MaskedCrcOfRecordParts) {
  // An empty record: eight zero length bytes, their checksum, the empty payload's.
  const uint8_t length[8] = {};
  EXPECT_EQ(masked_crc(length, 8), 0x07980329u);
  EXPECT_EQ(masked_crc(nullptr, 0), 0xA282EAD8u);
  EXPECT_EQ(masked_crc(reinterpret_cast<const uint8_t*>("abc"), 3), 0x21F1576Eu);
}

}  // namespace
}  // namespace plotwick::crc32c
