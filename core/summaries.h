// Summary builders: each turns one logged value into the Summary.Value that
// carries it in an event, the way TensorBoard's writers lay it out. A new
// summary kind (histogram, image, text, hparams, ...) is one more builder
// here; the event writer writes any of them with write_values().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "proto/tensorboard.h"

namespace plotwick::summaries {

// A scalar as simple_value.
tb::Summary::Value scalar(std::string_view tag, float value);

// Samples (each clipped to -1..1) as a mono 16-bit WAV, content type
// "audio/wav". Fails only when the WAV bytes cannot be allocated.
Result<tb::Summary::Value, IoError> audio(std::string_view tag, std::span<const float> samples, uint32_t sample_rate);

}  // namespace plotwick::summaries
