/*
 * Tests the GIF encoder and the image helpers for resizing and drawing boxes. A table of bad
 * arguments drives one parameterized test, which expects an error and untouched output for each
 * row. The remaining tests build small pixel buffers in memory and check the encoded bytes or
 * resulting pixels directly, so no image files are needed.
 */
#include "core/gif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/boxes.h"

namespace plotwick {
namespace {

struct Refused {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  uint32_t frames, height, width;
  int channels;
  double fps;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class GifRefuses : public testing::TestWithParam<Refused> {};

// Every refusal leaves the output as it was and names what is wrong.
TEST_P(GifRefuses, LeavesOutputAlone) {
  const Refused& c = GetParam();
  // Smaller than the 65536 bytes the too_wide case describes, so that refusal must come before any
  // pixels are read.
  std::vector<uint8_t> pixels(64, 7);
  std::string out = "kept";
  auto r = encode_gif(out, pixels.data(), c.frames, c.height, c.width, c.channels, c.fps);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().display().empty());
  EXPECT_EQ(out, "kept");
}

// Width 65536 is one more than 16 bits hold; 0.001 fps means 100 / 0.001 = 100000 cs a frame,
// above 65535.
INSTANTIATE_TEST_SUITE_P(Cases, GifRefuses,
                         testing::Values(Refused{"no_frames", 0, 2, 2, 3, 4}, Refused{"no_rows", 1, 0, 2, 3, 4},
                                         Refused{"two_channels", 1, 2, 2, 2, 4},
                                         Refused{"five_channels", 1, 2, 2, 5, 4},
                                         Refused{"too_wide", 1, 1, 65536, 1, 4}, Refused{"zero_fps", 1, 2, 2, 3, 0},
                                         Refused{"negative_fps", 1, 2, 2, 3, -1},
                                         Refused{"nan_fps", 1, 2, 2, 3, std::nan("")},
                                         Refused{"inf_fps", 1, 2, 2, 3, std::numeric_limits<double>::infinity()},
                                         Refused{"delay_beyond_16_bits", 1, 2, 2, 3, 0.001}),
                         [](const testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

// The frame delays add up to frames / fps: 12.5 cs a frame alternates 13 and 12.
TEST(Gif, DelaysKeepTheClipsLength) {
  std::vector<uint8_t> pixels(4 * 3, 0);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 20);  // each frame differs
  std::string out;
  ASSERT_TRUE(encode_gif(out, pixels.data(), 4, 1, 1, 3, 8.0).ok());
  std::vector<int> delays;
  // Finds each graphic control extension; a flags byte follows these three, then the delay, low
  // byte first.
  for (size_t at = out.find("\x21\xf9\x04"); at != std::string::npos; at = out.find("\x21\xf9\x04", at + 1)) {
    delays.push_back(static_cast<uint8_t>(out[at + 4]) | static_cast<uint8_t>(out[at + 5]) << 8);
  }
  // Frame ends at 12.5, 25, 37.5 and 50 cs round to 13, 25, 38 and 50, whose differences are
  // these.
  EXPECT_EQ(delays, (std::vector<int>{13, 12, 13, 12}));
  EXPECT_EQ(out.substr(0, 6), "GIF89a");
  EXPECT_EQ(out.back(), '\x3b');
}

TEST(Boxes, ResizeGivesTheSizeAskedForAndKeepsFlatColour) {
  std::vector<uint8_t> flat(5 * 7 * 4);
  for (size_t i = 0; i < flat.size(); i += 4) flat[i] = 10, flat[i + 1] = 200, flat[i + 2] = 30, flat[i + 3] = 128;
  for (auto [h, w] : {std::pair{3u, 11u}, {9u, 2u}, {1u, 1u}, {5u, 7u}}) {
    auto r = resize_lanczos(flat.data(), 5, 7, 4, h, w);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), size_t{h} * w * 4);
    // Premultiplied by 128/255 and back: within a step of the input.
    for (size_t i = 0; i < r.value().size(); i += 4) {
      // One step of rounding at alpha 128 grows to 255/128, about 2, on dividing back.
      EXPECT_NEAR(r.value()[i], 10, 2);
      EXPECT_NEAR(r.value()[i + 1], 200, 2);
      EXPECT_EQ(r.value()[i + 3], 128);
    }
  }
}

TEST(Boxes, OutlinesClipToTheImage) {
  std::vector<uint8_t> px(4 * 5 * 3, 0);
  // The first box surrounds the image; 1e300 fits no integer type, so converting it unclamped
  // would be undefined.
  draw_boxes(px.data(), 4, 5, 3, std::vector<double>{-100, -100, 100, 100, 1e300, -1e300, 2, 2});
  for (size_t i = 0; i < px.size(); i += 3) EXPECT_EQ(px[i + 1], 0);  // only red ever drawn
}

}  // namespace
}  // namespace plotwick
