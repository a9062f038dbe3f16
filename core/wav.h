// PCM samples to a 16-bit WAV file (mono, or channels interleaved) in memory:
// a pure byte builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plotwick {

// One sample to 16-bit PCM: full scale is +-32767; below -1 clips to -1,
// above 1 gives 32767, in between the product with 32767 (single precision)
// is truncated toward zero; NaN gives 0.
inline int16_t to_i16(float x) {
  if (x < -1.0f) x = -1.0f;
  float y = x > 1.0f ? 32767.0f : x * 32767.0f;
  if (y != y) return 0;
  return static_cast<int16_t>(static_cast<int32_t>(y));  // |y| <= 32767 here
}

// The same conversion in double precision (the product with 32767 is taken
// as a double), for samples that arrive as doubles.
inline int16_t double_to_i16(double x) {
  if (x < -1.0) x = -1.0;
  double y = x > 1.0 ? 32767.0 : x * 32767.0;
  if (y != y) return 0;
  return static_cast<int16_t>(static_cast<int32_t>(y));  // |y| <= 32767 here
}

// to_i16 of each of `n` samples, stored as 16-bit little-endian at `out`.
// Same values as the loop over to_i16, several samples per step where the CPU
// allows.
void floats_to_pcm16(uint8_t* out, const float* samples, size_t n);

inline void encode_pcm16(uint8_t* dst, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  dst[0] = static_cast<uint8_t>(u);
  dst[1] = static_cast<uint8_t>(u >> 8);
}

inline constexpr size_t kWavHeaderSize = 44;

// Writes the 44-byte header of a 16-bit WAV of `n` frames of `channels`
// samples each at `sample_rate` to `out`. The size fields hold their values
// modulo 2^32.
void write_wav_header(uint8_t* out, size_t n, uint32_t sample_rate, uint16_t channels = 1);

// Appends the WAV bytes (header, then each sample's to_i16 as 16-bit
// little-endian) to `out`. Fails only when `out` cannot grow (ENOMEM).
Result<Unit, IoError> encode_wav(std::string& out, std::span<const float> samples, uint32_t sample_rate);

// Appends a WAV of 16-bit samples as they are, `channels` interleaved per
// frame (samples.size() must be a multiple of `channels`, at least 1).
// Fails only when `out` cannot grow (ENOMEM).
Result<Unit, IoError> encode_wav_pcm16(std::string& out, std::span<const int16_t> samples, uint16_t channels,
                                       uint32_t sample_rate);

// The numbers of a WAV file's header, as far as its chunks hold them.
struct WavInfo {
  double sample_rate;    // NaN without a "fmt " chunk
  double num_channels;   // NaN without a "fmt " chunk
  double length_frames;  // NaN without both a "fmt " and a "data" chunk
};

// Reads a RIFF/WAVE header: the first "fmt " chunk of at least 16 bytes and
// the first "data" chunk (its size cut to the bytes present). Every step is
// bounded by `wav`'s size, whatever the chunk sizes claim. False when the
// bytes do not start as a RIFF/WAVE file.
bool read_wav_info(std::string_view wav, WavInfo* out);

}  // namespace plotwick
