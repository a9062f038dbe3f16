/*
 * Turns a PNG file in memory into rows of interleaved 8-bit samples. One pass over the chunks
 * checks each of them, takes the size and channel count from the header and gathers the compressed
 * image data. Only after that pass is the data inflated into a buffer of filtered rows, from which
 * the filters are undone into the final pixels. A failure at any step returns an error, not a
 * partly filled image.
 */
#include "core/png_decode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/zlib_stream.h"

namespace plotwick {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t kMaxDimension = 0x7fffffff;
// Deflate's largest expansion: 258 bytes from each pair of 1-bit codes, with
// headroom for the zlib and block headers.
constexpr uint64_t kMaxInflation = 1032;

// Each byte is widened before its shift, as a promoted int would overflow on a top byte of 0x80 or
// more.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Works in int because p runs from -255 to 510. Ties go to a, then b: a=10, b=20, c=15 gives p=15
// and distances 5, 5, 0, so c wins.
inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes each row's filter in place of `out` (rows of `stride` bytes, `bpp`
// bytes a pixel); `raw` holds each row's filter byte and its filtered bytes.
bool unfilter(const uint8_t* raw, uint8_t* out, uint32_t height, size_t stride, size_t bpp) {
  // Null on the first row, where the row above counts as zeros.
  const uint8_t* prev = nullptr;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t type = raw[0];
    const uint8_t* in = raw + 1;
    uint8_t* row = out + y * stride;
    switch (type) {
      case 0: std::memcpy(row, in, stride); break;
      case 1:
        // Must run left to right: row[i - bpp] is an output byte finished earlier in this loop.
        // Sums wrap modulo 256.
        for (size_t i = 0; i < stride; ++i) row[i] = static_cast<uint8_t>(in[i] + (i >= bpp ? row[i - bpp] : 0));
        break;
      case 2:
        for (size_t i = 0; i < stride; ++i) row[i] = static_cast<uint8_t>(in[i] + (prev ? prev[i] : 0));
        break;
      case 3:
        for (size_t i = 0; i < stride; ++i) {
          // The sum is taken in int, so it keeps its ninth bit before halving: 200 and 100 give
          // 150.
          const int a = i >= bpp ? row[i - bpp] : 0, b = prev ? prev[i] : 0;
          row[i] = static_cast<uint8_t>(in[i] + ((a + b) >> 1));
        }
        break;
      case 4:
        for (size_t i = 0; i < stride; ++i) {
          const int a = i >= bpp ? row[i - bpp] : 0, b = prev ? prev[i] : 0;
          const int c = i >= bpp && prev ? prev[i - bpp] : 0;
          row[i] = static_cast<uint8_t>(in[i] + paeth(a, b, c));
        }
        break;
      default: return false;
    }
    prev = row;
    raw += 1 + stride;
  }
  return true;
}

}  // namespace

Result<DecodedPng, Error> decode_png(const uint8_t* data, size_t size) {
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return Error::msg("not a PNG file");
  DecodedPng png;
  std::string idat;
  bool header = false;
  size_t pos = 8;
  try {
    while (pos < size) {
      // A chunk is at least 12 bytes: length, type and CRC around an empty body.
      if (size - pos < 12) return Error::msg("PNG chunk cut short");
      const uint32_t length = be32(data + pos);
      // Subtracting from what is left, at least 12 here, cannot wrap, whereas adding to a huge
      // length could.
      if (length > size - pos - 12) return Error::msg("PNG chunk longer than the file");
      const uint8_t* type = data + pos + 4;
      const uint8_t* body = data + pos + 8;
      if (zlib_stream::crc32(0, type, size_t{4} + length) != be32(body + length)) {
        return Error::msg("PNG chunk CRC mismatch");
      }
      // Moves on before the chunk is handled; type and body still point into the current one.
      pos += size_t{12} + length;
      if (std::memcmp(type, "IHDR", 4) == 0) {
        if (header || length != 13) return Error::msg("bad PNG header");
        header = true;
        png.width = be32(body);
        png.height = be32(body + 4);
        const uint8_t depth = body[8], color = body[9];
        // Values the format forbids are rejected here; interlace method 1 is valid, so it passes
        // on to the "unsupported" message below.
        if (png.width == 0 || png.height == 0 || png.width > kMaxDimension || png.height > kMaxDimension ||
            body[10] != 0 || body[11] != 0 || body[12] > 1) {
          return Error::msg("bad PNG header");
        }
        if (depth != 8 || body[12] != 0) return Error::msg("unsupported PNG: bit depth or interlacing");
        switch (color) {
          case 0: png.channels = 1; break;
          case 4: png.channels = 2; break;
          case 2: png.channels = 3; break;
          case 6: png.channels = 4; break;
          default: return Error::msg("unsupported PNG: colour type");
        }
      } else if (!header) {
        return Error::msg("PNG chunk before the header");
      } else if (std::memcmp(type, "IDAT", 4) == 0) {
        // The image data is one zlib stream that may be split anywhere between chunks, so the
        // pieces are joined before inflating.
        idat.append(reinterpret_cast<const char*>(body), length);
      } else if (std::memcmp(type, "IEND", 4) == 0) {
        // Leaves the chunk loop, so bytes after this chunk are not read.
        break;
      } else if (std::memcmp(type, "PLTE", 4) == 0 && png.channels < 3) {
        return Error::msg("PNG palette in a grey image");
      }
    }
    if (!header) return Error::msg("PNG without a header");
    const uint64_t stride = uint64_t{png.width} * static_cast<uint64_t>(png.channels);
    // Cannot overflow: with both sides at 2^31-1 and 4 channels the product stays just below 2^64.
    // The extra byte per row is its filter type.
    const uint64_t raw_size = uint64_t{png.height} * (stride + 1);
    // Checked before the buffer is allocated: 100 bytes of compressed data allow at most 103264
    // raw bytes.
    if (raw_size > kMaxInflation * idat.size() + 64) return Error::msg("PNG claims more pixels than its data can hold");
    std::vector<uint8_t> raw(static_cast<size_t>(raw_size));
    const auto inflated =
        zlib_stream::decompress(reinterpret_cast<const uint8_t*>(idat.data()), idat.size(), raw.data(), raw.size());
    switch (inflated) {
      case zlib_stream::Status::kOk: break;
      case zlib_stream::Status::kNoMemory: return Error(IoError::os(ENOMEM));
      case zlib_stream::Status::kUnavailable:
        return Error::msg("PNG image data cannot be inflated here: neither libdeflate nor Python's zlib module");
      default: return Error::msg("PNG image data does not inflate");
    }
    png.pixels.resize(static_cast<size_t>(png.height * stride));
    if (!unfilter(raw.data(), png.pixels.data(), png.height, static_cast<size_t>(stride),
                  static_cast<size_t>(png.channels))) {
      return Error::msg("PNG row with an unknown filter");
    }
  } catch (const std::bad_alloc&) {
    return Error(IoError::os(ENOMEM));
  }
  return png;
}

}  // namespace plotwick
