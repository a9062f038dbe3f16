#include "core/zlib_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#if PLOTWICK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace plotwick::zlib_stream {

namespace {

// libdeflate's level 6 gives smaller files than zlib's default level at a
// fraction of its time; a codec gets the same level.
constexpr int kLevel = 6;
constexpr size_t kMaxStored = 65535;  // a stored block's largest length

std::atomic<const Codec*> g_codec{nullptr};

#if PLOTWICK_HAVE_LIBDEFLATE
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One compressor and one decompressor per thread, kept: allocating them costs
// more than compressing a small image.
libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kLevel));
  return c.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}
#endif

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

uint32_t adler32(const uint8_t* data, size_t n) {
  constexpr uint32_t kMod = 65521;
  uint32_t a = 1, b = 0;
  while (n > 0) {
    // 5552 bytes is the most that cannot overflow b before the reduction.
    const size_t run = std::min<size_t>(n, 5552);
    for (size_t i = 0; i < run; ++i) {
      a += data[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
    data += run;
    n -= run;
  }
  return (b << 16) | a;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void set_codec(const Codec* codec) noexcept { g_codec.store(codec, std::memory_order_release); }

const char* backend() noexcept {
#if PLOTWICK_HAVE_LIBDEFLATE
  return "libdeflate";
#else
  const Codec* codec = g_codec.load(std::memory_order_acquire);
  return codec ? codec->name : "stored blocks";
#endif
}

Status compress(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
#if PLOTWICK_HAVE_LIBDEFLATE
  libdeflate_compressor* c = compressor();
  if (c == nullptr) return Status::kNoMemory;
  out.resize(libdeflate_zlib_compress_bound(c, n));
  const size_t packed = libdeflate_zlib_compress(c, data, n, out.data(), out.size());
  if (packed == 0) return Status::kBadData;  // cannot happen: the buffer has the bound's size
  out.resize(packed);
  return Status::kOk;
#else
  if (const Codec* codec = g_codec.load(std::memory_order_acquire)) return codec->compress(data, n, kLevel, out);
  store(data, n, out);
  return Status::kOk;
#endif
}

Status decompress(const uint8_t* data, size_t n, uint8_t* out, size_t size) noexcept {
#if PLOTWICK_HAVE_LIBDEFLATE
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return Status::kNoMemory;
  size_t got = 0;
  const libdeflate_result r = libdeflate_zlib_decompress(d, data, n, out, size, &got);
  return r == LIBDEFLATE_SUCCESS && got == size ? Status::kOk : Status::kBadData;
#else
  if (const Codec* codec = g_codec.load(std::memory_order_acquire)) return codec->decompress(data, n, out, size);
  return inflate_stored(data, n, out, size);
#endif
}

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t n) noexcept {
  if (n == 0) return crc;  // libdeflate returns 0 for a null buffer
#if PLOTWICK_HAVE_LIBDEFLATE
  return libdeflate_crc32(crc, data, n);
#else
  return crc32_portable(crc, data, n);
#endif
}

void store(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  const uint32_t check = adler32(data, n);
  const size_t blocks = std::max<size_t>(1, (n + kMaxStored - 1) / kMaxStored);
  out.resize(2 + 5 * blocks + n + 4);
  uint8_t* p = out.data();
  *p++ = 0x78;  // deflate, 32 KiB window
  *p++ = 0x01;  // no dictionary, fastest; (0x78 << 8 | 0x01) is a multiple of 31
  size_t left = n;
  do {
    const size_t len = std::min(left, kMaxStored);
    left -= len;
    *p++ = left == 0 ? 1 : 0;  // BFINAL, BTYPE 00 (stored); the rest of the byte is padding
    p[0] = static_cast<uint8_t>(len);
    p[1] = static_cast<uint8_t>(len >> 8);
    p[2] = static_cast<uint8_t>(~len);
    p[3] = static_cast<uint8_t>(~len >> 8);
    p += 4;
    if (len > 0) std::memcpy(p, data, len);
    p += len;
    data += len;
  } while (left > 0);
  p[0] = static_cast<uint8_t>(check >> 24);
  p[1] = static_cast<uint8_t>(check >> 16);
  p[2] = static_cast<uint8_t>(check >> 8);
  p[3] = static_cast<uint8_t>(check);
}

Status inflate_stored(const uint8_t* data, size_t n, uint8_t* out, size_t size) noexcept {
  if (n < 2 || (data[0] & 0x0F) != 8 || (data[0] >> 4) > 7 || (data[0] << 8 | data[1]) % 31 != 0) {
    return Status::kBadData;
  }
  if (data[1] & 0x20) return Status::kBadData;  // a preset dictionary: PNG has none
  const uint8_t* p = data + 2;
  const uint8_t* end = data + n;
  size_t written = 0;
  for (bool last = false; !last;) {
    if (end - p < 5) return Status::kBadData;
    last = (p[0] & 1) != 0;
    if ((p[0] >> 1 & 3) != 0) return (p[0] >> 1 & 3) == 3 ? Status::kBadData : Status::kUnavailable;
    const size_t len = p[1] | size_t{p[2]} << 8;
    if ((len ^ (p[3] | size_t{p[4]} << 8)) != 0xFFFF) return Status::kBadData;
    p += 5;
    if (len > static_cast<size_t>(end - p) || len > size - written) return Status::kBadData;
    if (len > 0) std::memcpy(out + written, p, len);
    written += len;
    p += len;
  }
  if (end - p < 4 || written != size || be32(p) != adler32(out, size)) return Status::kBadData;
  return Status::kOk;
}

uint32_t crc32_portable(uint32_t crc, const uint8_t* data, size_t n) noexcept {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace plotwick::zlib_stream
