// Fuzzes the writer's summary builders with the arguments a caller can pass:
// histograms (float and double values; TensorBoard's edges, numpy's uniform
// edges or given edges; max_bins), images (every storage, shape and
// dataformats; make_grid's tiling; the PNG encoder) and audio (every storage
// and shape, to 16-bit PCM and WAV).
//
// Input: byte 0 picks the builder (mod 3), the next bytes its options, the
// rest the elements (copied to aligned memory, repeated to the size the
// shape asks for).
//
// Besides "no crash, no leak, no undefined behaviour": a histogram over
// uniform edges or TensorBoard's default edges counts the same with the fast
// and the general count (the default edges' values moved onto an edge or one
// step either side when byte 1 says so), with the same moments from the AVX2
// and the SSE2 blocks, and never counts more values than it was given; an image's pixels fill the
// geometry exactly and encode to a PNG; audio gives one sample per element.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/arrays.h"
#include "base/cpu.h"
#include "core/summaries.h"

namespace {

using namespace plotwick;
using arrays::Storage;
using Value = tb::Summary::Value;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "summaries_fuzz invariant broken: %s\n", what);
  std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// `count` elements of `width` bytes from the rest of the input, repeated
// (zeros when there is none), in aligned memory.
std::vector<uint64_t> elements(Input& in, size_t count, size_t width) {
  std::vector<uint64_t> out((count * width + 7) / 8 + 1, 0);
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; in.n > 0 && i < count * width; ++i) dst[i] = in.p[i % in.n];
  return out;
}

void dtype_of(Storage s, arrays::Elements* a) {
  static constexpr struct {
    char kind;
    int size;
  } kTypes[] = {{'b', 1}, {'i', 1}, {'i', 2}, {'i', 4}, {'i', 8}, {'u', 1},
                {'u', 2}, {'u', 4}, {'u', 8}, {'f', 4}, {'f', 8}};
  a->storage = s;
  a->kind = kTypes[static_cast<int>(s)].kind;
  a->itemsize = kTypes[static_cast<int>(s)].size;
}

size_t storage_width(Storage s) {
  switch (s) {
    case Storage::kBool: case Storage::kI8: case Storage::kU8: return 1;
    case Storage::kI16: case Storage::kU16: return 2;
    case Storage::kI32: case Storage::kU32: case Storage::kF32: return 4;
    default: return 8;
  }
}

template <class T>
void fuzz_histogram(Input& in, uint8_t mode, uint8_t bins_byte, uint8_t max_byte) {
  const size_t count = std::min<size_t>(in.n / sizeof(T), 4096);
  std::vector<T> values(count);
  if (count) std::memcpy(values.data(), in.p, count * sizeof(T));
  in.p += count * sizeof(T);
  in.n -= count * sizeof(T);
  std::optional<int64_t> max_bins;
  if (max_byte) max_bins = max_byte % 64;  // 0 is refused
  std::span<const T> v(values);
  auto counted = [&](const Result<Value, Error>& r) {
    if (!r) return;
    const auto& h = *std::get<Value::kHisto>(r.value().value);
    if (h.bucket.size() != h.bucket_limit.size()) fail("bucket and bucket_limit differ in length");
    double total = 0;
    for (double c : h.bucket) total += c;
    if (total > static_cast<double>(count)) fail("more counted than given");
  };
  // The fast count's buckets against the general search's (the same edges
  // in another vector take the general search).
  // The general search runs with the moments' SSE2 blocks, whose sums must
  // be the AVX2 blocks' bit for bit (min and max equal: a zero's sign may differ).
  auto same = [&](std::span<const double> edges, bool uniform) {
    auto fast = summaries::histogram("h", v, edges, uniform, max_bins);
    const std::vector<double> copy(edges.begin(), edges.end());
    allow_cpu_extensions(false);
    auto general = summaries::histogram("h", v, copy, false, max_bins);
    allow_cpu_extensions(true);
    counted(fast);
    if (fast.ok() != general.ok()) fail("fast and general counts disagree on success");
    if (!fast) return;
    const auto& a = *std::get<Value::kHisto>(fast.value().value);
    const auto& b = *std::get<Value::kHisto>(general.value().value);
    if (a.bucket != b.bucket) fail("fast and general counts differ");
    // Any NaN is the same result (which of several NaNs' payloads comes
    // through depends on how the compiler orders an addition's operands).
    auto same_bits = [](double x, double y) {
      return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y) || (std::isnan(x) && std::isnan(y));
    };
    auto equal = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    if (!same_bits(a.sum, b.sum) || !same_bits(a.sum_squares, b.sum_squares) || !equal(a.min, b.min) ||
        !equal(a.max, b.max)) {
      fail("the AVX2 and SSE2 moments differ");
    }
  };
  switch (mode % 3) {
    case 0: {
      const std::vector<double>& edges = summaries::tensorflow_edges();
      if (bins_byte & 1) {
        // Each value becomes an edge (as the nearest T), or the next T below
        // or above it, picked by its own bits.
        for (T& x : values) {
          uint64_t bits = 0;
          std::memcpy(&bits, &x, sizeof x);
          const T on = static_cast<T>(edges[bits % edges.size()]);
          const int side = static_cast<int>((bits >> 16) % 3);
          x = side == 0 ? on : std::nextafter(on, static_cast<T>(side == 1 ? -HUGE_VAL : HUGE_VAL));
        }
      }
      same(edges, false);
      break;
    }
    case 1: {
      auto edges = summaries::uniform_edges(v, 1 + bins_byte % 200);
      if (!edges) return;
      same(edges.value(), true);
      break;
    }
    default: {
      // Given edges: the first bytes as ascending doubles.
      std::vector<double> edges(2 + bins_byte % 16);
      double x = -static_cast<double>(bins_byte);
      for (size_t i = 0; i < edges.size(); ++i) edges[i] = x += 0.5 + (in.byte() % 8);
      counted(summaries::histogram("h", v, edges, false, max_bins));
    }
  }
}

const char* const kFormats[] = {"HW", "WH", "CHW", "HWC", "WHC", "HCW", "NCHW", "NHWC", "nchw", "CNHW", "HWN", "X"};

void fuzz_image(Input& in) {
  arrays::Elements a;
  dtype_of(static_cast<Storage>(in.byte() % 11), &a);
  const char* formats = kFormats[in.byte() % std::size(kFormats)];
  const size_t nd = 1 + in.byte() % 4;
  for (size_t d = 0; d < nd; ++d) a.shape.push_back(in.byte() % 13);  // sizes up to 12, zeros too
  a.count = 1;
  for (ptrdiff_t d : a.shape) a.count *= static_cast<size_t>(d);
  if (in.byte() & 1) ++a.count;  // a shape that does not match the data
  const auto data = elements(in, a.count, storage_width(a.storage));
  a.data = data.data();
  auto g = arrays::image_geometry(a, formats);
  if (!g) return;
  arrays::Pixels px;
  arrays::fill_pixels(a, g.value(), &px);
  if (px.data.size() != g.value().out_bytes()) fail("pixels do not fill the geometry");
  auto png = summaries::image("i", px.data.data(), px.height, px.width, px.channels);
  if (!png) fail("a laid-out image does not encode");
  const auto& im = *std::get<Value::kImage>(png.value().value);
  if (im.encoded_image_string.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) fail("not a PNG");
  if (im.width != static_cast<int64_t>(px.width) || im.height != static_cast<int64_t>(px.height)) fail("PNG size differs");
}

void fuzz_audio(Input& in) {
  arrays::Elements a;
  dtype_of(static_cast<Storage>(in.byte() % 11), &a);
  const size_t nd = in.byte() % 4;
  for (size_t d = 0; d < nd; ++d) a.shape.push_back(in.byte() % 40);
  a.count = 1;
  for (ptrdiff_t d : a.shape) a.count *= static_cast<size_t>(d);
  const uint32_t rate = 1 + in.byte() * 1000u;
  const auto data = elements(in, a.count, storage_width(a.storage));
  a.data = data.data();
  std::vector<int16_t> pcm;
  uint16_t channels = 0;
  if (!arrays::to_pcm(a, &pcm, &channels)) return;
  if (pcm.size() != a.count || (channels != 1 && channels != 2)) fail("one sample per element");
  auto wav = summaries::audio_pcm16("a", pcm, channels, rate);
  if (!wav) fail("audio does not encode");
  if (a.storage == Storage::kF32) {
    auto mono = summaries::audio("a", std::span<const float>(static_cast<const float*>(a.data), a.count), rate);
    if (!mono) fail("float audio does not encode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  switch (in.byte() % 3) {
    case 0: {
      const uint8_t mode = in.byte(), bins = in.byte(), max = in.byte();
      if (mode & 0x80) {
        fuzz_histogram<double>(in, mode, bins, max);
      } else {
        fuzz_histogram<float>(in, mode, bins, max);
      }
      break;
    }
    case 1: fuzz_image(in); break;
    default: fuzz_audio(in);
  }
  return 0;
}
