#include "core/wav.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/endian.h"

namespace plotwick {

namespace {

void encode_fixed16(uint8_t* dst, uint16_t v) {
  dst[0] = static_cast<uint8_t>(v);
  dst[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void floats_to_pcm16(uint8_t* out, const float* samples, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Clamping the product instead of the sample gives the same values (the
  // product of anything beyond +-1 rounds to beyond +-32767). minps yields
  // its second operand for a NaN, which the ordered mask then turns into +0.
  // x86 is little-endian, so the packed lanes are the file's byte order.
  const __m128 scale = _mm_set1_ps(32767.0f);
  const __m128 low = _mm_set1_ps(-32767.0f);
  auto convert = [&](__m128 x) {
    __m128 y = _mm_max_ps(_mm_min_ps(_mm_mul_ps(x, scale), scale), low);
    return _mm_cvttps_epi32(_mm_and_ps(y, _mm_cmpord_ps(x, x)));
  };
  for (; n - i >= 8; i += 8) {
    __m128i a = convert(_mm_loadu_ps(samples + i));
    __m128i b = convert(_mm_loadu_ps(samples + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(a, b));
  }
#endif
  for (; i < n; ++i) encode_pcm16(out + 2 * i, to_i16(samples[i]));
}

void write_wav_header(uint8_t* out, size_t n, uint32_t sample_rate, uint16_t channels) {
  const uint32_t frame_size = 2u * channels;
  const uint32_t data_size = static_cast<uint32_t>(frame_size * static_cast<uint64_t>(n));  // modulo 2^32
  std::memcpy(out, "RIFF", 4);
  encode_fixed32(out + 4, 36 + data_size);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  encode_fixed32(out + 16, 16);  // size of the format block
  encode_fixed16(out + 20, 1);   // PCM
  encode_fixed16(out + 22, channels);
  encode_fixed32(out + 24, sample_rate);
  encode_fixed32(out + 28, frame_size * sample_rate);  // bytes per second, modulo 2^32
  encode_fixed16(out + 32, static_cast<uint16_t>(frame_size));
  encode_fixed16(out + 34, 16);  // bits per sample
  std::memcpy(out + 36, "data", 4);
  encode_fixed32(out + 40, data_size);
}

namespace {

// Appends room for a WAV of `n` 16-bit samples to `out` and writes its header
// there; returns where the samples go, or null when `out` cannot grow.
uint8_t* append_wav(std::string& out, size_t n, uint32_t sample_rate, uint16_t channels) {
  const size_t start = out.size();
  if (n > (out.max_size() - start - kWavHeaderSize) / 2) return nullptr;
  try {
    out.resize(start + kWavHeaderSize + 2 * n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* p = reinterpret_cast<uint8_t*>(out.data()) + start;
  write_wav_header(p, n / channels, sample_rate, channels);
  return p + kWavHeaderSize;
}

}  // namespace

Result<Unit, IoError> encode_wav(std::string& out, std::span<const float> samples, uint32_t sample_rate) {
  uint8_t* p = append_wav(out, samples.size(), sample_rate, 1);
  if (p == nullptr) return IoError::os(ENOMEM);
  floats_to_pcm16(p, samples.data(), samples.size());
  return Unit{};
}

Result<Unit, IoError> encode_wav_pcm16(std::string& out, std::span<const int16_t> samples, uint16_t channels,
                                       uint32_t sample_rate) {
  uint8_t* p = append_wav(out, samples.size(), sample_rate, channels);
  if (p == nullptr) return IoError::os(ENOMEM);
  for (size_t i = 0; i < samples.size(); ++i) encode_pcm16(p + 2 * i, samples[i]);
  return Unit{};
}

bool read_wav_info(std::string_view w, WavInfo* out) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  *out = WavInfo{nan, nan, nan};
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); };
  if (w.size() < 12 || w.substr(0, 4) != "RIFF" || w.substr(8, 4) != "WAVE") return false;
  bool have_fmt = false;
  double block_align = 0;
  size_t at = 12;
  // Each chunk: an 8-byte header, then `size` bytes and a pad byte when
  // `size` is odd. `at` never passes the end.
  while (w.size() - at >= 8) {
    const std::string_view id = w.substr(at, 4);
    const uint64_t size = decode_fixed32(p + at + 4);
    const size_t body = at + 8;
    const size_t present = w.size() - body;
    if (id == "fmt " && !have_fmt && size >= 16 && present >= 16) {
      have_fmt = true;
      out->num_channels = u16(body + 2);
      out->sample_rate = decode_fixed32(p + body + 4);
      block_align = u16(body + 12);
    } else if (id == "data") {
      if (have_fmt && block_align > 0) {
        out->length_frames = std::floor(static_cast<double>(std::min<uint64_t>(size, present)) / block_align);
      }
      break;
    }
    const uint64_t skip = size + (size & 1);
    if (skip >= present) break;
    at = body + static_cast<size_t>(skip);
  }
  return true;
}

}  // namespace plotwick
