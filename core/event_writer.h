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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/io.h"
#include "core/record.h"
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
  static Result<EventWriter> create(std::string_view logdir);
  static Result<EventWriter> create(std::string_view logdir, WriterEnv env);
  // The same with `filename_suffix` appended to the file name (torch's
  // SummaryWriter option), as given: it may hold any bytes but '/'.
  static Result<EventWriter> create(std::string_view logdir, WriterEnv env, std::string_view filename_suffix);

  // A writer appending to `sink`, assumed empty, with no file path. Writes
  // nothing itself (no version record); for tests and benchmarks.
  static EventWriter over_sink(std::unique_ptr<ByteSink> sink, std::function<timespec()> clock);

  // Stamps the event with `wall_time` (seconds since 1970) or, when it is
  // absent, with the clock's reading; encodes it and writes it as one record
  // (RecordWriter::finish: one write-all, a torn record cut back).
  Status write(int64_t step, tb::Event::What content, std::optional<double> wall_time = std::nullopt);
  // One event whose summary holds `values` (from the builders in summaries.h).
  Status write_values(int64_t step, std::vector<tb::Summary::Value> values,
                      std::optional<double> wall_time = std::nullopt);
  // One summary value with `tag` and simple_value `value`; the same bytes as
  // write_values of summaries::scalar, encoded without building the Event.
  Status write_scalar(int64_t step, std::string_view tag, float value, std::optional<double> wall_time = std::nullopt);
  // One summary value with `tag` holding the samples as a mono 16-bit WAV.
  Status write_audio(int64_t step, std::string_view tag, std::span<const float> samples, uint32_t sample_rate);

  // The event file's path (logdir joined with the file name).
  const std::optional<std::string>& file_path() const { return path_; }

  EventWriter(EventWriter&&) noexcept = default;
  EventWriter& operator=(EventWriter&&) noexcept = default;

 private:
  EventWriter(std::unique_ptr<ByteSink> sink, std::function<timespec()> clock, std::optional<std::string> path)
      : records_(std::move(sink)), clock_(std::move(clock)), path_(std::move(path)) {}

  // Stamps `event` with `wall_time` or the clock, encodes and writes it.
  Status write_event(tb::Event& event, std::optional<double> wall_time);
  // `given` if present, else the clock's reading in seconds since 1970.
  Result<double> stamp(std::optional<double> given);

  RecordWriter records_;
  std::function<timespec()> clock_;
  std::optional<std::string> path_;
};

// Process-wide counter in event file names: returns 1, 2, 3, ...
uint64_t next_file_counter();

}  // namespace plotwick
