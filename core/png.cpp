#include "core/png.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>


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

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = int{a} + int{b} - int{c};
  int pa = std::abs(p - int{a});
  int pb = std::abs(p - int{b});
  int pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filters one row (`bpp` bytes per pixel, `prev` null for the first row) into
// `out` = filter byte + row, choosing the filter with the least sum of the
// filtered bytes taken as signed magnitudes.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out,
                std::array<std::vector<uint8_t>, 5>& trial) {
  std::array<uint64_t, 5> cost{};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = row[i];
    const uint8_t a = i >= bpp ? row[i - bpp] : 0;
    const uint8_t b = prev ? prev[i] : 0;
    const uint8_t c = prev && i >= bpp ? prev[i - bpp] : 0;
    const uint8_t f[5] = {x, static_cast<uint8_t>(x - a), static_cast<uint8_t>(x - b),
                          static_cast<uint8_t>(x - ((int{a} + int{b}) >> 1)), static_cast<uint8_t>(x - paeth(a, b, c))};
    for (int k = 0; k < 5; ++k) {
      trial[k][i] = f[k];
      cost[k] += f[k] < 128 ? f[k] : 256 - f[k];
    }
  }
  int best = 0;
  for (int k = 1; k < 5; ++k) {
    if (cost[k] < cost[best]) best = k;
  }
  out[0] = static_cast<uint8_t>(best);
  std::memcpy(out + 1, trial[best].data(), n);
}

void append_chunk(std::string& out, const char* type, const uint8_t* data, size_t n) {
  uint8_t head[8];
  encode_fixed32_be(head, static_cast<uint32_t>(n));
  std::memcpy(head + 4, type, 4);
  out.append(reinterpret_cast<const char*>(head), 8);
  out.append(reinterpret_cast<const char*>(data), n);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  crc = libdeflate_crc32(crc, data, n);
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
    std::array<std::vector<uint8_t>, 5> trial;
    for (auto& t : trial) t.resize(row_bytes);
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* row = pixels + y * row_bytes;
      filter_row(row, y ? row - row_bytes : nullptr, row_bytes, bpp, filtered.data() + y * stride, trial);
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
