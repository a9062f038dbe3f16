#include "core/wav.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/event_writer.h"
#include "core/record_format.h"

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

void write_wav_header(uint8_t* out, size_t n, uint32_t sample_rate) {
  const uint32_t data_size = static_cast<uint32_t>(2 * static_cast<uint64_t>(n));  // modulo 2^32
  std::memcpy(out, "RIFF", 4);
  encode_fixed32(out + 4, 36 + data_size);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  encode_fixed32(out + 16, 16);  // size of the format block
  encode_fixed16(out + 20, 1);   // PCM
  encode_fixed16(out + 22, 1);   // one channel
  encode_fixed32(out + 24, sample_rate);
  encode_fixed32(out + 28, 2 * sample_rate);  // bytes per second, modulo 2^32
  encode_fixed16(out + 32, 2);                // bytes per frame
  encode_fixed16(out + 34, 16);               // bits per sample
  std::memcpy(out + 36, "data", 4);
  encode_fixed32(out + 40, data_size);
}

Status EventWriter::write_pcm_as_wav(int64_t step, std::string_view tag, const float* samples, size_t n,
                                     uint32_t sample_rate) {
  std::string wav;
  auto encoded = plotwick::write_pcm_as_wav(wav, std::span<const float>(samples, n), sample_rate);
  if (!encoded) return Error(encoded.error());

  tb::Summary::Audio audio;
  audio.sample_rate = static_cast<float>(sample_rate);
  audio.num_channels = 1;
  audio.length_frames = static_cast<int64_t>(n);
  audio.encoded_audio_string = std::move(wav);
  audio.content_type = "audio/wav";
  tb::Summary summary;
  summary.value.push_back(tb::Summary::Value{
      std::string(tag), tb::Summary::Value::Member(std::in_place_index<tb::Summary::Value::kAudio>, std::move(audio)),
      {}, std::nullopt});
  return write(step, tb::Event::What(std::in_place_index<tb::Event::kSummary>, std::move(summary)));
}

}  // namespace plotwick
