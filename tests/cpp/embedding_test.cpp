/*
 * Checks how embedding data is written out: numbers as tab-separated rows and images as one PNG
 * sprite sheet. The writers append to a string the caller owns and report success as a bool, so
 * tests either start with text already in the string or clear it between calls. Expected texts are
 * literals, which makes a change of format show up as a plain string difference.
 */
#include "core/embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace plotwick::embedding {
namespace {

// Most inputs are hexadecimal floats, which fix the exact bits under test, so the expected text
// never depends on how a decimal literal was rounded.
struct FloatCase {
  double value;
  const char* python;  // Python's repr() of the value
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FloatCase. A failing case then shows its text instead of raw bytes.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.python; }

class FloatText : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, IsPythonsRepr) {
  // The leading "x" must survive, which shows that the call appends rather than overwrites.
  std::string out = "x";
  append_float(out, GetParam().value);
  EXPECT_EQ(out, std::string("x") + GetParam().python);
}

// The pairs around each switch to exponent form matter most: 1e15 is still written out in full
// while 1e16 becomes "1e+16", and 0.0001 stays plain while 0.00001 becomes "1e-05".
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatText,
    testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{0x1.999999999999ap-4, "0.1"},
                    FloatCase{0x1.1c37937e08000p+53, "1e+16"}, FloatCase{0x1.c6bf526340000p+49, "1000000000000000.0"},
                    FloatCase{0x1.4f8b588e368f1p-17, "1e-05"}, FloatCase{0x1.a36e2eb1c432dp-14, "0.0001"},
                    FloatCase{0x1.ec00000000000p+6, "123.0"}, FloatCase{0x1.1eb2d66005835p+997, "1.5e+300"},
                    FloatCase{0x0.0000000000001p-1022, "5e-324"}, FloatCase{-0x1.4000000000000p+1, "-2.5"},
                    FloatCase{0x1.c12218377de66p+46, "123456789012345.6"},
                    FloatCase{0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
                    FloatCase{0x1.0000000000000p-1022, "2.2250738585072014e-308"},
                    FloatCase{0x1.0f0cf064dd592p+73, "1e+22"}, FloatCase{0x1.3333333333334p-2, "0.30000000000000004"},
                    FloatCase{0x1.0000000000000p+53, "9007199254740992.0"},
                    FloatCase{std::numeric_limits<double>::infinity(), "inf"},
                    FloatCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    FloatCase{std::numeric_limits<double>::quiet_NaN(), "nan"}));

TEST(Tsv, RowsOfEachNumberText) {
  // Floats are widened to double before printing, so 0.1f shows the digits of its nearest float,
  // 0.10000000149011612, and not "0.1".
  const std::vector<float> f = {0.1f, -2.0f, 1e-7f, 3.0f};
  std::string out;
  ASSERT_TRUE(append_tsv(out, f.data(), 2, 2, NumberText::kFloat));
  EXPECT_EQ(out, "0.10000000149011612\t-2.0\n1.0000000116860974e-07\t3.0\n");

  // Both ends of the range are here because a detour through double would round INT64_MAX up to
  // 9223372036854775808.
  const std::vector<int64_t> i = {INT64_MIN, 0, INT64_MAX};
  out.clear();
  ASSERT_TRUE(append_tsv(out, i.data(), 3, 1, NumberText::kInt));
  EXPECT_EQ(out, "-9223372036854775808\n0\n9223372036854775807\n");

  const std::vector<uint8_t> b = {1, 0};
  out.clear();
  ASSERT_TRUE(append_tsv(out, b.data(), 1, 2, NumberText::kBool));
  EXPECT_EQ(out, "True\tFalse\n");

  // A list of ints is stored as doubles: written as ints all the same.
  const std::vector<double> d = {4.0, -7.0};
  out.clear();
  ASSERT_TRUE(append_tsv(out, d.data(), 1, 2, NumberText::kInt));
  EXPECT_EQ(out, "4\t-7\n");
}

TEST(Tsv, LargerThanOneBlock) {
  std::vector<double> v(100000, 0.1);
  std::string out;
  ASSERT_TRUE(append_tsv(out, v.data(), 1000, 100, NumberText::kFloat));
  EXPECT_EQ(out.size(), v.size() * 4);  // "0.1" and a separator each
  // The last eight characters are two values, one tab and one newline: a row ends in a newline
  // with no tab before it.
  EXPECT_EQ(out.substr(out.size() - 8), "0.1\t0.1\n");
}

struct LayoutCase {
  size_t n, h, w;
  SpriteLayout want;
};

TEST(Sprite, LayoutIsTorchsSquareUnlessTaller) {
  // torch: ceil(sqrt(n)) columns, a square canvas cols * w wide; ours is taller
  // where the rows need it (torch fails there).
  const LayoutCase cases[] = {
      {100, 28, 28, {10, 10, 280, 280}}, {9, 4, 6, {3, 3, 18, 18}},  {1, 5, 5, {1, 1, 5, 5}},
      {10, 4, 6, {4, 3, 24, 24}},        {10, 6, 4, {4, 3, 16, 18}}, {2, 9, 2, {2, 1, 4, 9}},
  };
  // Ten images of height 6 and width 4 take 4 columns and 3 rows. The width is 4 * 4 = 16, but the
  // rows need 3 * 6 = 18, so the height is 18 instead of 16.
  for (const LayoutCase& c : cases) {
    const SpriteLayout l = sprite_layout(c.n, c.h, c.w);
    EXPECT_EQ(l.cols, c.want.cols) << c.n;
    EXPECT_EQ(l.rows, c.want.rows) << c.n;
    EXPECT_EQ(l.width, c.want.width) << c.n;
    EXPECT_EQ(l.height, c.want.height) << c.n;
  }
}

TEST(Sprite, RefusesWhatItCannotDraw) {
  // The shape arguments run images, channels, height, width. These 16 floats cover the accepted
  // call, which needs 2 * 1 * 2 * 2 = 8.
  const std::vector<float> px(4 * 2 * 2, 0.5f);
  std::string out = "kept";
  EXPECT_FALSE(append_sprite_png(out, px.data(), 2, 4, 2, 2, true));  // four channels
  EXPECT_FALSE(append_sprite_png(out, px.data(), 0, 3, 2, 2, true));  // no images
  EXPECT_FALSE(append_sprite_png(out, px.data(), 1, 1, 0, 2, true));  // no rows
  // A refused call must leave the caller's string untouched.
  EXPECT_EQ(out, "kept");
  ASSERT_TRUE(append_sprite_png(out, px.data(), 2, 1, 2, 2, true));
  EXPECT_EQ(out.substr(0, 4), "kept");
  // A PNG signature starts with a non-text byte, here at index 4 after "kept", so the letters
  // begin at index 5.
  EXPECT_EQ(out.substr(5, 3), "PNG");
}

}  // namespace
}  // namespace plotwick::embedding
