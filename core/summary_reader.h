// SummaryReader: reads the records of one event file front to back, checks
// both checksums of each record and decodes each payload into an Event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/io.h"
#include "proto/tensorboard.h"

namespace plotwick {

// Reads ahead through its own buffer, yet the read-ahead is never visible:
// after each outcome the next call starts exactly here.
//
//   Event, CrcMismatch, ProtoDecode  -> after the whole record (after a
//                                       ProtoDecode whose checksum the end of
//                                       the file or a read error cuts off:
//                                       after the bytes delivered)
//   LenCrcMismatch                   -> after the record's 12 header bytes
//   end of file inside a record      -> end of iteration (inside the length
//                                       field) or Io "failed to fill whole
//                                       buffer" (later); the record's start is
//                                       kept, and the next call returns end of
//                                       iteration again unless the file has
//                                       grown, in which case the record is
//                                       read again from its start
//   any other Io error               -> after every byte delivered so far
//                                       (one met while waiting at the end
//                                       of the file leaves it waiting there)
//
// Interrupted reads are retried. Memory for a record grows only as its bytes
// arrive, never from its length field; a failed allocation is returned as Io
// with ENOMEM. The buffer is reused and never shrinks.
class SummaryReader {
 public:
  explicit SummaryReader(std::unique_ptr<ByteSource> source);

  // One record: an Event, an Error, or std::nullopt for end of iteration.
  // May be called again after any outcome; a file that grew is read on.
  Res<std::optional<tb::Event>> next();

  // The same, but the Event stays the reader's (null: end of iteration); it
  // is valid until the next call, which decodes into the same memory.
  Res<const tb::Event*> next_borrowed();

  // Bytes held by the reader's buffer (for tests of memory bounds).
  size_t buffer_capacity() const { return cap_; }

 private:
  // Makes at least `need` unconsumed bytes available (reading ahead as far as
  // the buffer allows). false: the source reached its end first.
  Result<bool, IoError> fill(uint64_t need) {
    if (end_ - pos_ >= need) return true;  // the common case, once per field
    return fill_slow(need);
  }
  Result<bool, IoError> fill_slow(uint64_t need);
  // Frees buffer space after end_ for at least one byte, compacting first and
  // growing only a full buffer.
  Result<Unit, IoError> make_room(uint64_t need);

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;  // logical read position: the start of the next record
  size_t end_ = 0;  // end of the bytes read from the source
  // The previous call met the end of the file; the bytes in [pos_, end_) are
  // the start of the record it cut off.
  bool at_eof_ = false;
  tb::Event event_;  // the last record decoded; reused for its memory
};

}  // namespace plotwick
