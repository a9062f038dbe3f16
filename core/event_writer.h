// EventWriter: creates one new event file in a log directory and appends
// events to it, one framed record per event. Every successful call has handed
// its whole record to the operating system before it returns; nothing is
// buffered in memory, so there is no flush and no close (the file is closed
// when the writer is destroyed, and closing writes nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/io.h"
#include "proto/tensorboard.h"

namespace plotwick {

// What the writer asks of the system. Tests substitute their own to reach a
// clock before 1970 and chosen file names.
struct WriterEnv {
  // CLOCK_REALTIME as the system reports it (tv_sec < 0 before 1970).
  std::function<timespec()> clock;
  // gethostname's buffer as filled; the name is the bytes before the first NUL.
  std::function<Result<std::string, IoError>()> host_name;
  std::function<int64_t()> pid;

  static WriterEnv system();
};

class EventWriter {
 public:
  // Prepares `logdir` (created with its ancestors if it cannot be examined),
  // creates a new event file in it and writes the file-version record. The
  // file is created exclusively: an existing file of the same name is never
  // touched; the next global_uid value names a new attempt instead.
  static Res<EventWriter> create(std::string_view logdir);
  static Res<EventWriter> create(std::string_view logdir, WriterEnv env);

  // A writer appending to `sink`, assumed empty, with no file path. Writes
  // nothing itself (no version record); for tests and benchmarks.
  static EventWriter over_sink(std::unique_ptr<ByteSink> sink, std::function<timespec()> clock);

  // Stamps the event with the wall-clock time, encodes, frames and writes it
  // with one write-all. If the write fails after part of the record reached
  // the sink, the sink is cut back to the end of the last whole record (when
  // the cut fails too, the bytes stay) and the write's error is returned.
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
  EventWriter(std::unique_ptr<ByteSink> sink, std::function<timespec()> clock,
              std::optional<std::string> path)
      : sink_(std::move(sink)), clock_(std::move(clock)), path_(std::move(path)) {}

  // Stamps `event` with the clock, encodes, frames and writes it.
  Status write_event(tb::Event& event);
  // The clock's reading in seconds since 1970.
  Result<double, Error> wall_time();
  // Empties buffer_ down to the header bytes of a record whose payload of
  // `len` bytes the caller appends next; fails when buffer_ cannot hold it.
  Status start_record(size_t len);
  // Fills in the header, appends the footer and writes the record.
  Status finish_record();

  std::unique_ptr<ByteSink> sink_;
  std::function<timespec()> clock_;
  std::string buffer_;  // reused: header, payload and footer of the record being written
  uint64_t end_ = 0;    // sink offset just past the last whole record
  std::optional<std::string> path_;
};

// Process-wide counter for event file names: returns 1, 2, 3, ...
uint64_t global_uid();

}  // namespace plotwick
