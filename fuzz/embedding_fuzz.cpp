// Fuzzes the projector's byte builders (core/embedding.h). The first byte
// picks the builder; the rest are its numbers. Besides "no crash, no leak, no
// undefined behaviour":
//   0: every double's text reads back (strtod) as the same double, and has
//      Python's form (a '.' or an exponent, or inf/nan);
//   1: tensors.tsv of int64 rows has one line per row, one tab fewer than
//      numbers per line, and each number reads back;
//   2: a sprite of small images of any sample values is a PNG of the layout's
//      size, or an error for channels other than 1 and 3.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/embedding.h"

namespace {

namespace emb = plotwick::embedding;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "embedding_fuzz invariant broken: %s\n", what);
  std::abort();
}

template <class T>
std::vector<T> numbers(const uint8_t* data, size_t size) {
  std::vector<T> out(size / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(T));
  return out;
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void floats(const uint8_t* data, size_t size) {
  for (double v : numbers<double>(data, size)) {
    std::string text;
    emb::append_float(text, v);
    if (std::isnan(v)) {
      if (text != "nan") fail("NaN is not 'nan'");
      continue;
    }
    if (text.find_first_of(".eni") == std::string::npos) fail("a float without '.', an exponent, inf or nan");
    const double back = std::strtod(text.c_str(), nullptr);
    if (std::memcmp(&back, &v, sizeof v) != 0) fail("a float's text does not read back as it");
  }
}

void tsv(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t cols = 1 + data[0] % 8;
  std::vector<int64_t> v = numbers<int64_t>(data + 1, size - 1);
  const size_t rows = v.size() / cols;
  std::string out = "P";
  if (!emb::append_tsv(out, v.data(), rows, cols, emb::NumberText::kInt)) fail("append_tsv failed");
  if (out[0] != 'P') fail("append_tsv changed bytes before its output");
  size_t at = 1;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      char* end = nullptr;
      const long long x = std::strtoll(out.c_str() + at, &end, 10);
      if (x != v[r * cols + c]) fail("a number of tensors.tsv does not read back");
      const char sep = c + 1 < cols ? '\t' : '\n';
      if (*end != sep) fail("a number of tensors.tsv is not followed by its separator");
      at = static_cast<size_t>(end - out.c_str()) + 1;
    }
  }
  if (at != out.size()) fail("tensors.tsv holds more than its rows");
}

void sprite(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const size_t n = 1 + data[0] % 40, c = data[1] % 5, h = 1 + data[2] % 12, w = 1 + data[3] % 12;
  std::vector<float> samples = numbers<float>(data + 4, size - 4);
  samples.resize(n * c * h * w, 0.5f);
  std::string out;
  const auto made = emb::append_sprite_png(out, samples.data(), n, c, h, w, data[0] & 0x80);
  if (c != 1 && c != 3) {
    if (made) fail("a sprite of channels other than 1 and 3 was made");
    return;
  }
  if (!made) fail("a sprite of small images failed");
  const emb::SpriteLayout l = emb::sprite_layout(n, h, w);
  if (l.cols * l.rows < n || l.height < l.rows * h || l.height < l.width) fail("the layout does not hold the images");
  if (out.size() < 33 || out.compare(1, 3, "PNG") != 0) fail("the sprite is not a PNG");
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  if (be32(p + 16) != l.width || be32(p + 20) != l.height) fail("the PNG's size is not the layout's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: floats(data + 1, size - 1); break;
    case 1: tsv(data + 1, size - 1); break;
    default: sprite(data + 1, size - 1); break;
  }
  return 0;
}
