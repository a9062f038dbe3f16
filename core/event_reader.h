// EventReader: the events of one event file, front to back: a RecordReader
// (both checksums, resume positions) whose payloads are decoded into Events.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "core/io.h"
#include "core/record.h"
#include "proto/tensorboard.h"

namespace plotwick {

class EventReader {
 public:
  explicit EventReader(std::unique_ptr<ByteSource> source) : records_(std::move(source)) {}

  // Opens the file at `path` for reading (following symbolic links).
  static Result<EventReader, IoError> open(std::string_view path);

  // One record: an Event, an Error, or std::nullopt for end of iteration.
  // After each outcome the next call starts where RecordReader says; a
  // payload that does not decode is an error of its record (ProtoDecode),
  // reported before its checksum is looked at.
  Result<std::optional<tb::Event>> next();

  // The same, but the Event stays the reader's (null: end of iteration); it
  // is valid until the next call, which decodes into the same memory.
  Result<const tb::Event*> next_borrowed();

  // Bytes held by the read buffer (for tests of memory bounds).
  size_t buffer_capacity() const { return records_.buffer_capacity(); }

 private:
  RecordReader records_;
  tb::Event event_;  // the last record decoded; reused for its memory
};

}  // namespace plotwick
