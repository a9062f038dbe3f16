// Records of an event file (layout in record_format.h): RecordWriter frames
// payloads and hands each whole record to a sink; RecordReader takes them
// back from a source with both checksums checked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/endian.h"
#include "base/error.h"
#include "core/crc32c.h"
#include "core/io.h"
#include "core/record_format.h"

namespace plotwick {

// The 12 header bytes of a record of `len` payload bytes: the length and its
// masked checksum.
void encode_record_header(uint8_t* dst, uint64_t len);

// `payload` framed as one whole record (for tools, tests and seed files).
std::string framed_record(std::string_view payload);

// Appends records to a sink assumed empty at construction. Every successful
// finish() has handed the whole record to the sink; nothing is buffered
// between records.
class RecordWriter {
 public:
  explicit RecordWriter(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)) {}

  // Starts a record whose payload is exactly `len` bytes and returns where
  // the caller writes them; valid until the next call. Fails (EncodeError)
  // when the buffer cannot hold the record.
  Result<uint8_t*> begin(size_t len);
  // Frames the payload written since begin() and writes the record with one
  // write-all. If the write fails after part of the record reached the sink,
  // the sink is cut back to the end of the last whole record (when the cut
  // fails too, the bytes stay) and the write's error is returned.
  Status finish();

 private:
  std::unique_ptr<ByteSink> sink_;
  std::string buffer_;  // reused: header, payload and footer of the record being written
  uint64_t end_ = 0;    // sink offset just past the last whole record
};

// Reads ahead through its own buffer, yet the read-ahead is never visible:
// after each outcome the next call starts exactly here.
//
//   record, CrcMismatch, an error of `take`
//                                    -> after the whole record (after an
//                                       error of `take` whose checksum the
//                                       end of the file or a read error cuts
//                                       off: after the bytes delivered)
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
class RecordReader {
 public:
  explicit RecordReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  // Reads the next record and hands its payload to `take(data, size)`, which
  // returns a Result<Unit, E> with E convertible to Error, before the payload's checksum is read: an error of
  // `take` wins over a checksum mismatch, and the payload stays valid only
  // during the call. true: a record was taken and both checksums hold;
  // false: end of iteration. May be called again after any outcome; a file
  // that grew is read on.
  template <class Take>
  Result<bool> next(Take&& take);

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
};

// Inline so that `take` (the decoder, on the reading hot path) is inlined too.
template <class Take>
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline Result<bool> RecordReader::next(Take&& take) {
  if (at_eof_) {
    // The last call ended at the end of the file, possibly inside a record
    // whose start is still buffered: without new bytes this is still the end;
    // with them, that record is read again from its start.
    auto grown = fill(end_ - pos_ + 1);
    if (!grown) return Error(grown.error());
    if (!grown.value()) return false;
    at_eof_ = false;
  }

  // A failed read consumes every byte delivered before it; since nothing
  // past the field being read is asked for until it is needed, that is
  // exactly what field-by-field reads would have consumed.
  auto failed = [this](IoError e) -> Result<bool> {
    pos_ = end_;
    return Error(e);
  };
  auto cut_off = [this]() -> Result<bool> {
    at_eof_ = true;
    return Error(IoError::unexpected_eof());
  };

  auto header = fill(kHeaderSize);
  if (!header) return failed(header.error());
  if (!header.value()) {
    if (end_ - pos_ < kLengthSize) {
      at_eof_ = true;
      return false;
    }
    return cut_off();
  }
  const uint8_t* p = buf_.get() + pos_;
  uint32_t len_computed = masked_crc(p, kLengthSize);
  uint32_t len_stored = decode_fixed32(p + kLengthSize);
  if (len_stored != len_computed) {
    pos_ += kHeaderSize;
    return Error::len_crc_mismatch(len_stored, len_computed);
  }

  uint64_t n = decode_fixed64(p);
  // Saturating: a length this close to 2^64 can never be filled anyway.
  uint64_t payload_end = n > std::numeric_limits<uint64_t>::max() - kRecordOverhead
                             ? std::numeric_limits<uint64_t>::max() - kFooterSize
                             : kHeaderSize + n;
  uint64_t record_end = payload_end + kFooterSize;

  auto payload = fill(payload_end);
  if (!payload) return failed(payload.error());
  if (!payload.value()) return cut_off();

  auto taken = take(buf_.get() + pos_ + kHeaderSize, static_cast<size_t>(n));
  auto footer = fill(record_end);
  if (!taken) {
    // The verified length says where this record ends: skip its checksum
    // too, so that one bad payload does not misalign every record after it.
    pos_ = (footer && footer.value()) ? pos_ + record_end : end_;
    return Error(std::move(taken).error());
  }
  if (!footer) return failed(footer.error());
  if (!footer.value()) return cut_off();

  p = buf_.get() + pos_;
  uint32_t stored = decode_fixed32(p + payload_end);
  uint32_t computed = masked_crc(p + kHeaderSize, static_cast<size_t>(n));
  pos_ += record_end;
  if (stored != computed) return Error::crc_mismatch(stored, computed);
  return true;
}

// Reads records front to back like RecordReader, but recovers from damage
// instead of reporting each bad header: after any record that is not whole
// and intact it scans forward byte by byte for the next offset whose length
// checksum and payload checksum both hold, and resumes there. A damaged
// region, however long (a zero-filled tail of a gigabyte, say), is one
// Damage. A record cut short at the very end of the source (a file still
// being written) is the end, not damage; a tail shorter than a header that
// holds only zero bytes is damage.
//
// Memory grows only as bytes arrive, as in RecordReader. Unlike RecordReader
// it does not wait for a growing file: the end of the source is the end.
class RecordScanner {
 public:
  explicit RecordScanner(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  enum class Outcome : uint8_t { Record, Damage, End };

  // A region of the source that holds no intact record: where it starts,
  // where the next intact record (or the end) starts, and the first error
  // met in it (LenCrcMismatch, CrcMismatch, the error of `take`, or Io
  // "failed to fill whole buffer" for zero bytes too few for a header).
  struct Damage {
    uint64_t offset = 0;
    uint64_t end = 0;
    Error error = Error(IoError::unexpected_eof());
  };

  // Record: `take(data, size, offset)` accepted the payload of an intact
  // record at `offset`; the payload stays valid until the next call. `take`
  // sees every payload whose length holds, before its checksum is checked
  // (as in RecordReader, its error wins over a checksum mismatch), so what
  // it takes counts only once the outcome says Record. Damage: `*damage` says where and why; an error of `take` in an
  // intact record damages only that record. End: nothing more. An Io error
  // of the source ends the scan.
  template <class Take>
  Result<Outcome, IoError> next(Take&& take, Damage* damage) {
    return next_record(
        [](void* fn, const uint8_t* data, size_t size, uint64_t offset) -> Status {
          return (*static_cast<std::remove_reference_t<Take>*>(fn))(data, size, offset);
        },
        &take, damage);
  }

  // The fast lane beside next(): hands each record that is already whole in
  // the buffer at the scan position, with both checksums holding, to
  // `take(data, size)`, for as long as `take` says true (it has taken the
  // record). Stops at the first record that is not whole in the buffer, not
  // intact, or that `take` declines, leaving it where next() finds it.
  // Returns the number of records taken.
  template <class Take>
  size_t take_intact(Take&& take) {
    size_t taken = 0;
    const size_t stop = stop_ > base_ ? static_cast<size_t>(std::min<uint64_t>(stop_ - base_, end_)) : 0;
    for (;;) {
      const size_t left = end_ - pos_;
      if (left < kHeaderSize || pos_ >= stop) return taken;
      const uint8_t* p = buf_.get() + pos_;
      if (decode_fixed32(p + kLengthSize) != masked_crc(p, kLengthSize)) return taken;
      const uint64_t n = decode_fixed64(p);
      if (left < kRecordOverhead || n > left - kRecordOverhead) return taken;
      const size_t size = static_cast<size_t>(n);
      if (decode_fixed32(p + kHeaderSize + size) != masked_crc(p + kHeaderSize, size)) return taken;
      if (!take(p + kHeaderSize, size)) return taken;
      pos_ += kRecordOverhead + size;
      ++taken;
    }
  }

  // Moves to the first offset at or after the scan position where a record
  // starts, as the scan does after damage (the first whole intact record, or
  // one whose length holds that the end cuts short), or to the end. For
  // reading a file from the middle: what it skips is not damage.
  Result<Unit, IoError> skip_to_record() { return resync(); }
  // The scan ends (next() says End) at the first record or damaged region
  // that would start at or after `offset`, so that a file read in parts
  // stops each part where the next one begins.
  void stop_at(uint64_t offset) { stop_ = offset; }

  // Bytes in the buffer from the scan position on: take_intact takes no
  // more records than fit in them.
  size_t buffered() const { return end_ - pos_; }
  // Offset of the next byte to look at.
  uint64_t position() const { return base_ + pos_; }
  // Bytes held by the read buffer (for tests of memory bounds).
  size_t buffer_capacity() const { return cap_; }

 private:
  using TakeFn = Status (*)(void* fn, const uint8_t* data, size_t size, uint64_t offset);
  Result<Outcome, IoError> next_record(TakeFn take, void* fn, Damage* damage);
  // Moves pos_ to the first offset at or after it where a whole intact
  // record starts (or one whose length holds that the end cuts short), or
  // to the end.
  Result<Unit, IoError> resync();
  // At least `need` bytes from pos_ buffered; false: the source ends first.
  Result<bool, IoError> fill(uint64_t need);
  // Whether a whole record with both checksums holding starts at pos_ + at.
  // Sets *cut when the source ends inside a record whose length holds.
  Result<bool, IoError> intact_at(size_t at, bool* cut);

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  uint64_t base_ = 0;  // source offset of buf_[0]
  size_t pos_ = 0;     // the next record starts at buf_[pos_]
  size_t end_ = 0;     // end of the bytes read
  bool eof_ = false;
  uint64_t stop_ = std::numeric_limits<uint64_t>::max();
};

}  // namespace plotwick
