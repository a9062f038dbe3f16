#include "core/summaries.h"

#include <string>
#include <utility>

#include "core/wav.h"

namespace plotwick::summaries {

using Value = tb::Summary::Value;

tb::Summary::Value scalar(std::string_view tag, float value) {
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kSimpleValue>, value), {}, std::nullopt};
}

Result<tb::Summary::Value, IoError> audio(std::string_view tag, std::span<const float> samples, uint32_t sample_rate) {
  tb::Summary::Audio audio;
  auto encoded = encode_wav(audio.encoded_audio_string, samples, sample_rate);
  if (!encoded) return encoded.error();
  audio.sample_rate = static_cast<float>(sample_rate);
  audio.num_channels = 1;
  audio.length_frames = static_cast<int64_t>(samples.size());
  audio.content_type = "audio/wav";
  return Value{std::string(tag), Value::Member(std::in_place_index<Value::kAudio>, std::move(audio)), {}, std::nullopt};
}

}  // namespace plotwick::summaries
