// The events nearly every scalar log is made of, read without the full
// decoder: wall_time, step and a summary of one value holding a tag and
// either a simple_value or, as TensorFlow 2 writes it, a one-element float or
// double tensor (optionally with metadata naming only a plugin), in the
// canonical field order and nothing else. Anything else (and an invalid
// string) is left to the full decoder, which gives the same values for these
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plotwick {

struct SimpleScalar {
  double wall_time = 0;
  int64_t step = 0;
  std::string_view tag;  // views into the payload
  double value = 0;
  bool tensor = false;    // a tensor (else a simple_value)
  bool has_meta = false;  // the value has metadata, naming `plugin`
  std::string_view plugin;
};

// True when the event payload [p, p + size) is such an event, described in `out`.
bool read_simple_scalar(const uint8_t* p, size_t size, SimpleScalar* out);

}  // namespace plotwick
