// Fuzzes the native media paths of SummaryWriter with arbitrary bytes: the
// GIF encoder (add_video), box drawing and resizing (add_image_with_boxes)
// and the PR-curve counts (add_pr_curve). Besides "no crash, no leak, no
// undefined behaviour": a GIF starts with its signature and ends with its
// trailer, a resize has exactly the pixels asked for, and integer labels
// give the same curve through the integer and the floating-point sums.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/boxes.h"
#include "core/gif.h"
#include "core/pr_curve.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "media_fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Header: frames, height, width (1 byte each, 1-based), channels, fps byte, box count.
  if (size < 6) return 0;
  const uint32_t frames = data[0] % 8 + 1, height = data[1] % 48 + 1, width = data[2] % 48 + 1;
  const int channels = (data[3] % 4) + 1;
  const double fps = data[4] == 0 ? 0.0 : data[4] / 8.0;
  const size_t nboxes = data[5] % 4;
  const uint32_t grow_h = data[0] % 5 + 1, grow_w = data[1] % 5 + 1;
  data += 6;
  size -= 6;
  const size_t n = size_t{frames} * height * width * channels;
  std::vector<uint8_t> pixels(n);
  for (size_t i = 0; i < n; ++i) pixels[i] = size ? data[i % size] : 0;

  std::string gif = "P";
  auto encoded = plotwick::encode_gif(gif, pixels.data(), frames, height, width, channels, fps);
  if (!encoded) {
    if (gif != "P") fail("a failed encode changed its output");
  } else if (gif.compare(1, 6, "GIF89a") != 0 || gif.back() != '\x3b') {
    fail("not a GIF");
  }

  if (channels >= 2) {
    std::vector<double> boxes(4 * nboxes);
    for (size_t i = 0; i < boxes.size(); ++i) {
      int16_t v = 0;
      if (size >= 2 * (i + 1)) std::memcpy(&v, data + 2 * i, 2);
      boxes[i] = v / 64.0;
    }
    plotwick::draw_boxes(pixels.data(), height, width, channels, boxes);
    const uint32_t out_h = height * grow_h / 3 + 1, out_w = width * grow_w / 3 + 1;
    auto resized = plotwick::resize_lanczos(pixels.data(), height, width, channels, out_h, out_w);
    if (!resized || resized.value().size() != size_t{out_h} * out_w * channels) fail("resize size");
  }

  // PR curves: the bytes as int8 labels and float predictions (NaN, inf and
  // out-of-range values included), any number of thresholds up to 127.
  const size_t m = size / 5;
  std::vector<int8_t> labels(m);
  std::vector<double> label_doubles(m);
  std::vector<float> predictions(m);
  for (size_t i = 0; i < m; ++i) {
    labels[i] = static_cast<int8_t>(data[i]);
    label_doubles[i] = labels[i];
    std::memcpy(&predictions[i], data + m + 4 * i, 4);
  }
  const uint32_t thresholds = std::min<uint32_t>(grow_h * 25 + grow_w - 25, 127);  // 1 .. 105
  const std::vector<int32_t> int_labels(labels.begin(), labels.end());
  const auto as_int = plotwick::summaries::pr_curve_data(std::span<const int32_t>(int_labels),
                                                         std::span<const float>(predictions), {}, 1.0, thresholds);
  const auto as_double = plotwick::summaries::pr_curve_data(std::span<const double>(label_doubles),
                                                            std::span<const float>(predictions), {}, 1.0, thresholds);
  if (as_int.size() != 6 * size_t{thresholds} || as_double.size() != as_int.size()) fail("curve size");
  for (size_t i = 0; i < as_int.size(); ++i) {
    if (std::memcmp(&as_int[i], &as_double[i], sizeof(double)) != 0 && !(as_int[i] != as_int[i])) {
      fail("integer and floating-point sums differ");
    }
  }
  return 0;
}
