// EventWriter: creates one new event file in a log directory and appends
// events to it, one framed record per event. Every successful call has handed
// its whole record to the operating system before it returns; nothing is
// buffered in memory, so there is no flush and no close (the file is closed
// when the writer is destroyed, and closing writes nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/io.h"
#include "proto/tensorboard.h"

namespace plotwick {

class EventWriter {
 public:
  // Prepares `logdir` (created with its ancestors if it cannot be examined),
  // creates a new event file in it and writes the file-version record.
  static Res<EventWriter> create(std::string_view logdir);

  // Stamps the event with the wall-clock time, encodes, frames and writes it.
  Status write(int64_t step, tb::Event::What content);
  // One summary value with `tag` and simple_value `value`.
  Status write_scalar(int64_t step, std::string_view tag, float value);
  // One summary value with `tag` holding the samples as a mono 16-bit WAV.
  Status write_pcm_as_wav(int64_t step, std::string_view tag, const float* samples, size_t n,
                          uint32_t sample_rate);

  // The event file's path (logdir joined with the file name).
  const std::optional<std::string>& file_path() const { return path_; }

  EventWriter(EventWriter&&) noexcept = default;
  EventWriter& operator=(EventWriter&&) noexcept = default;

 private:
  EventWriter() = default;
  std::unique_ptr<ByteSink> sink_;
  std::string buffer_;  // reused: header, payload and footer of the record being written
  std::optional<std::string> path_;
};

// Process-wide counter for event file names: returns 1, 2, 3, ...
uint64_t global_uid();

}  // namespace plotwick
