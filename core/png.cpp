#include "core/png.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plotwick {

namespace {

// libdeflate's level 6 gives smaller files than zlib's default level at a
// fraction of its time.
constexpr int kLevel = 6;
// PNG lengths are 31-bit; IDAT chunks are cut well below that.
constexpr size_t kMaxChunk = size_t{1} << 30;
constexpr uint32_t kMaxDimension = 0x7fffffff;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread, kept: allocating it costs more than compressing
// a small image.
libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kLevel));
  return c.get();
}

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

// A filtered byte's weight in the choice: its magnitude as a signed byte.
inline uint32_t magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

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

// Filters one row (`bpp` bytes per pixel; `prev` the row above, zeros for
// the first) into `out` = filter type + filtered bytes, with the filter whose
// output has the least sum of magnitudes: one pass to weigh all five, one to
// write the chosen one. The first pixel (no left neighbour) and the tail go
// byte by byte, the rest 16 bytes at a time where SSE2 is there.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
  uint64_t cost[5] = {};
  auto weigh = [&](size_t i) {
    const uint8_t x = row[i];
    const uint8_t a = i >= bpp ? row[i - bpp] : 0;
    const uint8_t b = prev[i];
    const uint8_t c = i >= bpp ? prev[i - bpp] : 0;
    for (int k = 0; k < 5; ++k) cost[k] += magnitude(apply(k, x, a, b, c));
  };
  size_t i = 0;
  for (; i < std::min(bpp, n); ++i) weigh(i);
#if defined(__SSE2__)
  {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums[5] = {zero, zero, zero, zero, zero};
    for (; i + 16 <= n; i += 16) {
      __m128i f[5];
      apply16(row + i, row + i - bpp, prev + i, prev + i - bpp, f);
      for (int k = 0; k < 5; ++k) {
        const __m128i m = _mm_min_epu8(f[k], _mm_sub_epi8(zero, f[k]));
        sums[k] = _mm_add_epi64(sums[k], _mm_sad_epu8(m, zero));
      }
    }
    for (int k = 0; k < 5; ++k) {
      uint64_t lanes[2];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums[k]);
      cost[k] += lanes[0] + lanes[1];
    }
  }
#endif
  for (; i < n; ++i) weigh(i);

  int best = 0;
  for (int k = 1; k < 5; ++k) {
    if (cost[k] < cost[best]) best = k;
  }
  out[0] = static_cast<uint8_t>(best);
  uint8_t* dst = out + 1;
  auto write = [&](size_t j) {
    dst[j] = apply(best, row[j], j >= bpp ? row[j - bpp] : 0, prev[j], j >= bpp ? prev[j - bpp] : 0);
  };
  i = 0;
  for (; i < std::min(bpp, n); ++i) write(i);
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i f[5];
    apply16(row + i, row + i - bpp, prev + i, prev + i - bpp, f);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), f[best]);
  }
#endif
  for (; i < n; ++i) write(i);
}

void append_chunk(std::string& out, const char* type, const uint8_t* data, size_t n) {
  uint8_t head[8];
  encode_fixed32_be(head, static_cast<uint32_t>(n));
  std::memcpy(head + 4, type, 4);
  out.append(reinterpret_cast<const char*>(head), 8);
  out.append(reinterpret_cast<const char*>(data), n);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (n > 0) crc = libdeflate_crc32(crc, data, n);  // libdeflate returns 0 for a null buffer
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
    std::vector<uint8_t> filtered(stride * height);
    const std::vector<uint8_t> zeros(row_bytes, 0);
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* row = pixels + y * row_bytes;
      filter_row(row, y ? row - row_bytes : zeros.data(), row_bytes, bpp, filtered.data() + y * stride);
    }

    libdeflate_compressor* c = compressor();
    if (c == nullptr) return Error(IoError::os(ENOMEM));
    std::vector<uint8_t> packed(libdeflate_zlib_compress_bound(c, filtered.size()));
    size_t packed_size = libdeflate_zlib_compress(c, filtered.data(), filtered.size(), packed.data(), packed.size());
    if (packed_size == 0) return Error::msg("PNG compression failed");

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
