#include "core/png.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/cpu.h"
#include "core/zlib_stream.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace plotwick {

namespace {

// PNG lengths are 31-bit; IDAT chunks are cut well below that.
constexpr size_t kMaxChunk = size_t{1} << 30;
constexpr uint32_t kMaxDimension = 0x7fffffff;
// libdeflate's level 6 is as fast as Pillow needs on photos and noise, but
// searches too shallow for smooth images (zlib's level 6, Pillow's, finds
// longer matches there): these get a second pass at 7. Its near-optimal
// levels (10-12) cost milliseconds on a 4 KiB image, tens of microseconds
// (what a call costs anyway) on a few hundred bytes, where its faster levels
// store tiny inputs whole.
constexpr int kLevel = 6;
constexpr int kSmoothLevel = 7;
constexpr int kTinyLevel = 12;
constexpr size_t kTiny = 512;
// Filtered data up to this size (about a 32x32 RGBA image) is also coded as
// literals and runs, and deflated with both filterings.
constexpr size_t kSmall = size_t{4} << 10;

// PNG's integers are big-endian.
void encode_fixed32_be(uint8_t* dst, uint32_t v) {
  dst[0] = static_cast<uint8_t>(v >> 24);
  dst[1] = static_cast<uint8_t>(v >> 16);
  dst[2] = static_cast<uint8_t>(v >> 8);
  dst[3] = static_cast<uint8_t>(v);
}

// The Paeth predictor without branches on the data.
inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  const int ab = pb < pa ? b : a;
  return static_cast<uint8_t>(pc < std::min(pa, pb) ? c : ab);
}

// A filtered byte's magnitude as a signed byte (libpng's and Pillow's weight).
inline uint32_t magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

// What a filtered byte that does not repeat the one a pixel before costs
// deflate, roughly: its magnitude's bit length plus one. A repeat costs
// next to nothing (it extends a match), which the sum of magnitudes does not
// see: it takes Average or Paeth where their residues are small but never
// repeat, and loses to a filter whose output runs.
inline uint32_t literal_cost(uint8_t v) { return static_cast<uint32_t>(std::bit_width(magnitude(v))) + 1; }

// The PNG filter `type` of one byte: x, its left neighbour a, the byte above
// b and above-left c.
inline uint8_t apply(int type, uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
  switch (type) {
    case 1: return static_cast<uint8_t>(x - a);
    case 2: return static_cast<uint8_t>(x - b);
    case 3: return static_cast<uint8_t>(x - ((a + b) >> 1));
    case 4: return static_cast<uint8_t>(x - paeth(a, b, c));
    default: return x;
  }
}

#if defined(__SSE2__)
inline __m128i select(__m128i mask, __m128i x, __m128i y) {
  return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
}

inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// paeth() on eight 16-bit lanes.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i da = _mm_sub_epi16(b, c);
  const __m128i db = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(da);
  const __m128i pb = abs16(db);
  const __m128i pc = abs16(_mm_add_epi16(da, db));
  const __m128i ab = select(_mm_cmplt_epi16(pb, pa), b, a);
  return select(_mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb)), c, ab);
}

// The five filters of 16 bytes at once.
inline void apply16(const uint8_t* x_at, const uint8_t* a_at, const uint8_t* b_at, const uint8_t* c_at, __m128i f[5]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x_at));
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a_at));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b_at));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c_at));
  // avg_epu8 rounds up; the Average filter rounds down.
  const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
  const __m128i lo = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i hi = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  f[0] = x;
  f[1] = _mm_sub_epi8(x, a);
  f[2] = _mm_sub_epi8(x, b);
  f[3] = _mm_sub_epi8(x, avg);
  f[4] = _mm_sub_epi8(x, _mm_packus_epi16(lo, hi));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The same two steps 32 bytes at a time, where the CPU has AVX2 (chosen at
// run time: the build itself assumes only SSE2). Every result is exactly
// the SSE2 path's: the filters work byte by byte and the weights are sums.
#define PLOTWICK_PNG_AVX2 1
#define PLOTWICK_AVX2 __attribute__((target("avx2")))

PLOTWICK_AVX2 inline __m256i paeth16_avx2(__m256i a, __m256i b, __m256i c) {
  const __m256i da = _mm256_sub_epi16(b, c);
  const __m256i db = _mm256_sub_epi16(a, c);
  const __m256i pa = _mm256_abs_epi16(da);
  const __m256i pb = _mm256_abs_epi16(db);
  const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(da, db));
  const __m256i ab = _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi16(pa, pb));
  return _mm256_blendv_epi8(ab, c, _mm256_cmpgt_epi16(_mm256_min_epi16(pa, pb), pc));
}

// The five filters of row bytes [i, n) in 32-byte steps, i >= bpp, into
// candidate k at out + k * n. Returns where it stopped.
PLOTWICK_AVX2 size_t candidates_avx2(const uint8_t* row, const uint8_t* prev, size_t bpp, size_t i, size_t n,
                                     uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - bpp));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i - bpp));
    const __m256i avg =
        _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
    // Unpacking and packing work within each 16-byte lane, so the bytes come back in order.
    const __m256i lo = paeth16_avx2(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                                    _mm256_unpacklo_epi8(c, zero));
    const __m256i hi = paeth16_avx2(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                    _mm256_unpackhi_epi8(c, zero));
    const __m256i f[5] = {x, _mm256_sub_epi8(x, a), _mm256_sub_epi8(x, b), _mm256_sub_epi8(x, avg),
                          _mm256_sub_epi8(x, _mm256_packus_epi16(lo, hi))};
    for (int k = 0; k < 5; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * n + i), f[k]);
  }
  return i;
}

// weigh()'s sums over f[i, n) in 32-byte steps, i >= bpp, added to *literals
// and *magnitudes. Returns where it stopped.
PLOTWICK_AVX2 size_t weigh_avx2(const uint8_t* f, size_t bpp, size_t i, size_t n, uint64_t* literals,
                                uint64_t* magnitudes) {
  const __m256i zero = _mm256_setzero_si256();
  // Bit lengths of a nibble, and of a high nibble (4 more when not zero):
  // the bit length of m <= 128 is the larger of the two for its nibbles.
  const __m256i low_bits = _mm256_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 0, 1, 2, 2, 3, 3, 3, 3, 4,
                                            4, 4, 4, 4, 4, 4, 4);
  const __m256i high_bits = _mm256_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 0, 5, 6, 6, 7, 7, 7, 7,
                                             8, 8, 8, 8, 8, 8, 8, 8);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i one = _mm256_set1_epi8(1);
  __m256i lit_sums = zero;
  __m256i mag_sums = zero;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + i));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + i - bpp));
    const __m256i m = _mm256_min_epu8(x, _mm256_sub_epi8(zero, x));
    mag_sums = _mm256_add_epi64(mag_sums, _mm256_sad_epu8(m, zero));
    const __m256i bits = _mm256_max_epu8(_mm256_shuffle_epi8(low_bits, _mm256_and_si256(m, nibble)),
                                         _mm256_shuffle_epi8(high_bits, _mm256_and_si256(_mm256_srli_epi16(m, 4), nibble)));
    const __m256i cost = _mm256_add_epi8(bits, one);
    lit_sums = _mm256_add_epi64(lit_sums, _mm256_sad_epu8(_mm256_andnot_si256(_mm256_cmpeq_epi8(x, before), cost), zero));
  }
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), mag_sums);
  *magnitudes += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), lit_sums);
  *literals += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  return i;
}
#endif

// Filters rows into filter type + filtered bytes, two ways. Each of the five
// filters is weighed twice: by its literal cost (literal_cost() of each
// output byte that differs from the output a pixel before) and by its sum of
// magnitudes. The first way takes the least literal cost, or the least sum
// where its literal cost is within 1/128 of that (the measures then agree
// that the outputs are alike, and the smaller residues compress a little
// better). The second takes the least sum alone: libpng's choice, which
// deflate sometimes codes smaller. All five outputs are made into a scratch
// row, 16 bytes at a time where SSE2 is there, then weighed, and the chosen
// ones copied.
class RowFilter {
 public:
  RowFilter(size_t n, size_t bpp) : n_(n), bpp_(bpp), candidates_(5 * n) {}

  // `row` and `prev` (the row above, zeros for the first) of n bytes into
  // `out` the first way and `alt` the second, n + 1 bytes each; adds the
  // sums of magnitudes of the two outputs to `sums`.
  void filter(const uint8_t* row, const uint8_t* prev, uint8_t* out, uint8_t* alt, uint64_t sums[2]) {
    make_candidates(row, prev);
    int by_literals = 0;
    int by_magnitudes = 0;
    uint64_t literals[5];
    uint64_t magnitudes[5];
    for (int k = 0; k < 5; ++k) {
      weigh(candidate(k), &literals[k], &magnitudes[k]);
      if (literals[k] < literals[by_literals]) by_literals = k;
      if (magnitudes[k] < magnitudes[by_magnitudes]) by_magnitudes = k;
    }
    const int best = literals[by_magnitudes] * 128 <= literals[by_literals] * 129 ? by_magnitudes : by_literals;
    out[0] = static_cast<uint8_t>(best);
    std::memcpy(out + 1, candidate(best), n_);
    alt[0] = static_cast<uint8_t>(by_magnitudes);
    std::memcpy(alt + 1, candidate(by_magnitudes), n_);
    sums[0] += magnitudes[best];
    sums[1] += magnitudes[by_magnitudes];
  }

 private:
  uint8_t* candidate(int k) { return candidates_.data() + static_cast<size_t>(k) * n_; }

  // The five filters of the row. The first pixel (no left neighbour) and
  // the tail go byte by byte.
  void make_candidates(const uint8_t* row, const uint8_t* prev) {
    auto one = [&](size_t j) {
      const uint8_t a = j >= bpp_ ? row[j - bpp_] : 0;
      const uint8_t c = j >= bpp_ ? prev[j - bpp_] : 0;
      for (int k = 0; k < 5; ++k) candidate(k)[j] = apply(k, row[j], a, prev[j], c);
    };
    size_t i = 0;
    for (; i < std::min(bpp_, n_); ++i) one(i);
#if defined(PLOTWICK_PNG_AVX2)
    if (have_avx2()) i = candidates_avx2(row, prev, bpp_, i, n_, candidates_.data());
#endif
#if defined(__SSE2__)
    for (; i + 16 <= n_; i += 16) {
      __m128i f[5];
      apply16(row + i, row + i - bpp_, prev + i, prev + i - bpp_, f);
      for (int k = 0; k < 5; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(candidate(k) + i), f[k]);
    }
#endif
    for (; i < n_; ++i) one(i);
  }

  // The literal cost and the sum of magnitudes of one filter's output.
  void weigh(const uint8_t* f, uint64_t* literals, uint64_t* magnitudes) const {
    uint64_t lit = 0;
    uint64_t mag = 0;
    size_t i = 0;
    auto one = [&](size_t j) {
      mag += magnitude(f[j]);
      if (j < bpp_ || f[j] != f[j - bpp_]) lit += literal_cost(f[j]);
    };
    for (; i < std::min(bpp_, n_); ++i) one(i);
#if defined(PLOTWICK_PNG_AVX2)
    if (have_avx2()) i = weigh_avx2(f, bpp_, i, n_, &lit, &mag);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i lit_sums = zero;
    __m128i mag_sums = zero;
    for (; i + 16 <= n_; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i - bpp_));
      const __m128i m = _mm_min_epu8(x, _mm_sub_epi8(zero, x));
      mag_sums = _mm_add_epi64(mag_sums, _mm_sad_epu8(m, zero));
      // 1 + the bit length of m (0 to 128): how many of 1, 2, 4, ... 128 it reaches.
      __m128i cost = _mm_set1_epi8(1);
      for (int t = 1; t <= 128; t <<= 1) {
        const __m128i threshold = _mm_set1_epi8(static_cast<char>(t));
        cost = _mm_sub_epi8(cost, _mm_cmpeq_epi8(_mm_max_epu8(m, threshold), m));
      }
      lit_sums = _mm_add_epi64(lit_sums, _mm_sad_epu8(_mm_andnot_si128(_mm_cmpeq_epi8(x, before), cost), zero));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), mag_sums);
    mag += lanes[0] + lanes[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), lit_sums);
    lit += lanes[0] + lanes[1];
#endif
    for (; i < n_; ++i) one(i);
    *literals = lit;
    *magnitudes = mag;
  }

  size_t n_;
  size_t bpp_;
  std::vector<uint8_t> candidates_;
};

void append_chunk(std::string& out, const char* type, const uint8_t* data, size_t n) {
  uint8_t head[8];
  encode_fixed32_be(head, static_cast<uint32_t>(n));
  std::memcpy(head + 4, type, 4);
  out.append(reinterpret_cast<const char*>(head), 8);
  out.append(reinterpret_cast<const char*>(data), n);
  const uint32_t crc = zlib_stream::crc32(zlib_stream::crc32(0, head + 4, 4), data, n);
  uint8_t tail[4];
  encode_fixed32_be(tail, crc);
  out.append(reinterpret_cast<const char*>(tail), 4);
}

}  // namespace

Result<Unit, Error> encode_png(std::string& out, const uint8_t* pixels, uint32_t width, uint32_t height, int channels) {
  static const uint8_t kColourType[5] = {0, 0, 4, 2, 6};
  if (channels < 1 || channels > 4) return Error::msg("a PNG pixel has 1 to 4 channels");
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return Error::msg("a PNG's width and height are 1 to 2147483647");
  }
  const size_t start = out.size();
  try {
    const size_t bpp = static_cast<size_t>(channels);
    const size_t row_bytes = static_cast<size_t>(width) * bpp;
    const size_t stride = row_bytes + 1;
    if (height > (SIZE_MAX / 2) / stride) return Error(IoError::os(ENOMEM));
    // Every byte is written by the filter: not zeroed first.
    const size_t total = stride * height;
    const std::unique_ptr<uint8_t[]> filtered(new uint8_t[total]);
    const std::unique_ptr<uint8_t[]> alternative(new uint8_t[total]);
    const std::vector<uint8_t> zeros(row_bytes, 0);
    RowFilter rows(row_bytes, bpp);
    uint64_t sums[2] = {0, 0};
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* row = pixels + y * row_bytes;
      rows.filter(row, y ? row - row_bytes : zeros.data(), filtered.get() + y * stride, alternative.get() + y * stride,
                  sums);
    }
    const bool differ = std::memcmp(filtered.get(), alternative.get(), total) != 0;
    // The first way's residues far above libpng's: the two measures disagree
    // about the whole image, and the cost estimate is the one that errs
    // (bytes that repeat at a pixel's distance, but not at a match's).
    const bool far_apart = sums[0] * 8 > sums[1] * 9;

    // The smallest of several streams: libdeflate's, and for small data
    // literals and runs too (libdeflate stores a few bytes whole, and on
    // small noisy data its matches cost more than the literals they
    // replace); each over both filterings where that is cheap.
    std::vector<uint8_t> packed;
    std::vector<uint8_t> trial;
    const bool small = total <= kSmall;
    auto keep_smaller = [&]() {
      if (packed.empty() || trial.size() < packed.size()) packed.swap(trial);
    };
    bool out_of_memory = false;
    auto deflate = [&](const uint8_t* data, int level) {
      const zlib_stream::Status status = zlib_stream::compress(data, total, total <= kTiny ? kTinyLevel : level, trial);
      if (status == zlib_stream::Status::kOk) keep_smaller();
      out_of_memory |= status == zlib_stream::Status::kNoMemory;
    };
    auto runs = [&](const uint8_t* data) {
      zlib_stream::compress_runs(data, total, channels, trial);
      keep_smaller();
    };
    deflate(filtered.get(), kLevel);
    if (small) {
      runs(filtered.get());
      if (differ) runs(alternative.get());
    }
    // Data that packs tightly (to under a fifth; small data, to under a
    // half) is smooth, with long matches found fast: there the other
    // filtering at the deeper level, kept if smaller; elsewhere only where
    // the two filterings are far apart. Photos and noise get one pass; a
    // tiny input went through level 12 already.
    const bool tight = packed.size() * (small ? 2 : 5) < total;
    if ((tight || far_apart) && (differ || total > kTiny)) {
      deflate(differ ? alternative.get() : filtered.get(), tight ? kSmoothLevel : kLevel);
    }
    if (packed.empty() && !out_of_memory) runs(filtered.get());  // the codec failed
    if (out_of_memory) return Error(IoError::os(ENOMEM));
    const size_t packed_size = packed.size();

    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.reserve(start + packed_size + 64 + 12 * (packed_size / kMaxChunk));
    out.append(reinterpret_cast<const char*>(kSignature), 8);
    uint8_t ihdr[13];
    encode_fixed32_be(ihdr, width);
    encode_fixed32_be(ihdr + 4, height);
    ihdr[8] = 8;  // bits per sample
    ihdr[9] = kColourType[channels];
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    append_chunk(out, "IHDR", ihdr, sizeof ihdr);
    for (size_t at = 0; at < packed_size; at += kMaxChunk) {
      append_chunk(out, "IDAT", packed.data() + at, std::min(kMaxChunk, packed_size - at));
    }
    append_chunk(out, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    out.resize(start);
    return Error(IoError::os(ENOMEM));
  }
  return Unit{};
}

}  // namespace plotwick
