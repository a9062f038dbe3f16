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
  // Only a buffer full of bytes that really arrived grows, and at most by
  // doubling: the length field alone never decides how much is allocated.
  size_t doubled = cap_ > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max() : 2 * cap_;
  size_t new_cap = need < doubled ? static_cast<size_t>(need) : doubled;
  if (new_cap < kInitialCapacity) new_cap = kInitialCapacity;
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[new_cap]);
  if (!grown) return IoError::os(ENOMEM);
  if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
  buf_ = std::move(grown);
  cap_ = new_cap;
  return Unit{};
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
