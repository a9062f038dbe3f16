#include "core/record.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "core/crc32c.h"
#include "core/record_format.h"

namespace plotwick {

namespace {

// Enough for hundreds of small records per read call.
constexpr size_t kInitialCapacity = size_t{64} << 10;

// Grows a buffer holding `used` bytes that really arrived to hold at least
// `need`, at most doubling it: a length field alone never decides how much
// is allocated. A failed allocation is ENOMEM.
Result<Unit, IoError> grow_buffer(std::unique_ptr<uint8_t[]>& buf, size_t& cap, size_t used, uint64_t need) {
  size_t doubled = cap > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max() : 2 * cap;
  size_t new_cap = need < doubled ? static_cast<size_t>(need) : doubled;
  if (new_cap < kInitialCapacity) new_cap = kInitialCapacity;
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[new_cap]);
  if (!grown) return IoError::os(ENOMEM);
  if (used > 0) std::memcpy(grown.get(), buf.get(), used);
  buf = std::move(grown);
  cap = new_cap;
  return Unit{};
}

// Growing the buffer may fail for lack of memory; that is an error to return,
// not a reason to terminate.
bool try_reserve(std::string& buffer, size_t size) {
  try {
    buffer.reserve(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void encode_record_header(uint8_t* dst, uint64_t len) {
  encode_fixed64(dst, len);
  encode_fixed32(dst + kLengthSize, masked_crc(dst, kLengthSize));
}

std::string framed_record(std::string_view payload) {
  std::string out(kHeaderSize, '\0');
  encode_record_header(reinterpret_cast<uint8_t*>(out.data()), payload.size());
  out += payload;
  uint8_t footer[kFooterSize];
  encode_fixed32(footer, masked_crc(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  out.append(reinterpret_cast<const char*>(footer), kFooterSize);
  return out;
}

// ---- RecordWriter ----

// The whole record is assembled in buffer_ so that it reaches the sink in one
// write-all: the payload goes right behind the 12 header bytes.
Result<uint8_t*> RecordWriter::begin(size_t len) {
  buffer_.clear();
  if (len > buffer_.max_size() - kRecordOverhead || !try_reserve(buffer_, len + kRecordOverhead)) {
    size_t capacity = buffer_.capacity();
    return Error(EncodeError{len, capacity > kHeaderSize ? capacity - kHeaderSize : 0});
  }
  buffer_.resize(kHeaderSize + len);  // within the reserved capacity
  return reinterpret_cast<uint8_t*>(buffer_.data()) + kHeaderSize;
}

Status RecordWriter::finish() {
  const size_t len = buffer_.size() - kHeaderSize;
  auto* head = reinterpret_cast<uint8_t*>(buffer_.data());
  encode_record_header(head, len);
  uint8_t footer[kFooterSize];
  encode_fixed32(footer, masked_crc(head + kHeaderSize, len));
  buffer_.append(reinterpret_cast<const char*>(footer), kFooterSize);

  size_t written = 0;
  auto sent = write_all(*sink_, reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size(), &written);
  if (!sent) {
    // A torn record would end every reader's walk through the file here, so
    // the sink is cut back to the last whole record. If that fails the torn
    // bytes stay, and they are now part of what lies before the next record.
    if (written > 0 && !sink_->truncate_to(end_)) end_ += written;
    return Error(sent.error());
  }
  end_ += buffer_.size();
  return ok_status();
}

// ---- RecordReader ----

Result<Unit, IoError> RecordReader::make_room(uint64_t need) {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ > 0 && need > cap_ - pos_) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ < cap_) return Unit{};
  // Only a buffer full of bytes that really arrived grows.
  return grow_buffer(buf_, cap_, end_, need);
}

Result<bool, IoError> RecordReader::fill_slow(uint64_t need) {
  while (end_ - pos_ < need) {
    auto room = make_room(need);
    if (!room) return room.error();
    for (;;) {
      auto got = source_->read_some(buf_.get() + end_, cap_ - end_);
      if (got) {
        if (got.value() == 0) return false;
        end_ += got.value();
        break;
      }
      if (got.error().kind() != IoKind::Interrupted) return got.error();
    }
  }
  return true;
}

}  // namespace plotwick

// ---- RecordScanner ----

namespace plotwick {

namespace {

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A record whose length field is all zero bytes has the masked CRC of eight
// zero bytes as its length checksum, which is not zero: so a header of
// twelve zero bytes never holds, and a run of zeros can be skipped whole.
constexpr uint64_t saturating_record_end(uint64_t n) {
  return n > std::numeric_limits<uint64_t>::max() - kRecordOverhead ? std::numeric_limits<uint64_t>::max()
                                                                   : n + kRecordOverhead;
}

}  // namespace

Result<bool, IoError> RecordScanner::fill(uint64_t need) {
  while (end_ - pos_ < need) {
    if (eof_) return false;
    if (end_ == cap_) {
      if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        base_ += pos_;
        end_ -= pos_;
        pos_ = 0;
      }
      if (end_ == cap_) {
        auto grown = grow_buffer(buf_, cap_, end_, need);  // only when full of bytes that arrived
        if (!grown) return grown.error();
      }
    }
    auto got = source_->read_some(buf_.get() + end_, cap_ - end_);
    if (!got) {
      if (got.error().kind() == IoKind::Interrupted) continue;
      return got.error();
    }
    if (got.value() == 0) {
      eof_ = true;
    } else {
      end_ += got.value();
    }
  }
  return true;
}

Result<bool, IoError> RecordScanner::intact_at(size_t at, bool* cut) {
  *cut = false;
  auto header = fill(at + kHeaderSize);
  if (!header) return header.error();
  if (!header.value()) return false;
  const uint8_t* p = buf_.get() + pos_ + at;
  if (decode_fixed32(p + kLengthSize) != masked_crc(p, kLengthSize)) return false;
  uint64_t n = decode_fixed64(p);
  uint64_t record_end = saturating_record_end(n);
  auto whole = fill(at > std::numeric_limits<uint64_t>::max() - record_end ? std::numeric_limits<uint64_t>::max()
                                                                          : at + record_end);
  if (!whole) return whole.error();
  if (!whole.value()) {
    *cut = true;
    return false;
  }
  p = buf_.get() + pos_ + at;  // fill may have moved the bytes
  return decode_fixed32(p + kHeaderSize + n) == masked_crc(p + kHeaderSize, static_cast<size_t>(n));
}

Result<Unit, IoError> RecordScanner::resync() {
  for (;;) {
    auto header = fill(kHeaderSize);
    if (!header) return header.error();
    if (!header.value()) {
      pos_ = end_;
      return Unit{};
    }
    const uint8_t* p = buf_.get() + pos_;
    if (all_zero(p, kHeaderSize)) {
      // Every offset whose 12 header bytes lie in this run of zeros fails.
      size_t q = pos_ + kHeaderSize;
      while (q < end_ && buf_[q] == 0) ++q;
      pos_ = q - (kHeaderSize - 1);
      continue;
    }
    bool cut = false;
    auto intact = intact_at(0, &cut);
    if (!intact) return intact.error();
    // A record whose length holds but that the end cuts short is where a
    // file still being written stops: the next call sees it as the end.
    if (intact.value() || cut) return Unit{};
    ++pos_;
  }
}

Result<RecordScanner::Outcome, IoError> RecordScanner::next_record(TakeFn take, void* fn, Damage* damage) {
  if (position() >= stop_) return Outcome::End;
  auto header = fill(kHeaderSize);
  if (!header) return header.error();
  if (!header.value()) {
    size_t left = end_ - pos_;
    if (left == 0) return Outcome::End;
    bool zeros = all_zero(buf_.get() + pos_, left);
    uint64_t at = position();
    pos_ = end_;
    if (!zeros) return Outcome::End;  // a header cut short
    *damage = Damage{at, position(), Error(IoError::unexpected_eof())};
    return Outcome::Damage;
  }
  auto damaged = [&](Error error) -> Result<Outcome, IoError> {
    uint64_t at = position();
    ++pos_;
    auto found = resync();
    if (!found) return found.error();
    *damage = Damage{at, position(), std::move(error)};
    return Outcome::Damage;
  };
  const uint8_t* p = buf_.get() + pos_;
  uint32_t len_stored = decode_fixed32(p + kLengthSize);
  uint32_t len_computed = masked_crc(p, kLengthSize);
  if (len_stored != len_computed) {
    return damaged(Error::len_crc_mismatch(len_stored, len_computed));
  }
  uint64_t n = decode_fixed64(p);
  uint64_t record_end = saturating_record_end(n);
  auto whole = fill(record_end);
  if (!whole) return whole.error();
  if (!whole.value()) {
    pos_ = end_;
    return Outcome::End;
  }
  p = buf_.get() + pos_;
  // As in RecordReader, the payload goes to `take` before its checksum is
  // looked at, so an error of `take` wins (the same text EventReader gives).
  uint64_t at = position();
  Status taken = take(fn, p + kHeaderSize, static_cast<size_t>(n), at);
  uint32_t stored = decode_fixed32(p + kHeaderSize + n);
  uint32_t computed = masked_crc(p + kHeaderSize, static_cast<size_t>(n));
  // The payload may hold the start of intact records (bytes cut out after
  // this header), so the scan resumes right after this record's start.
  if (stored != computed) return damaged(taken ? Error::crc_mismatch(stored, computed) : std::move(taken).error());
  pos_ += static_cast<size_t>(record_end);
  if (!taken) {
    *damage = Damage{at, position(), std::move(taken).error()};
    return Outcome::Damage;
  }
  return Outcome::Record;
}

}  // namespace plotwick
