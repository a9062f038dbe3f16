// Fuzzes EventReader over arbitrary file bytes, and checks that the way the
// bytes arrive does not change what is read.
//
// Input: byte 0 configures delivery (bits 0-3: largest read, 0 = unlimited,
// k = 2^(k-1) bytes; bit 4: every other read fails with EINTR; bit 5: the
// file grows after every call, not only after an end of iteration), byte 1
// the number of times the file grows (mod 8), the rest is the file.
//
// The file is read twice: once whole, and once through the configured source
// that shows the file in growing prefixes, as a reader tailing a live writer
// sees it. Apart from the ends of iteration and "failed to fill whole buffer"
// errors that the intermediate ends cause, both must give the same events and
// errors in the same order. One exception is inherent: a payload that does not
// decode, followed by an end of file inside its checksum, leaves the reader at
// that end of file, so after growth the two readings may differ from there on.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/io.h"
#include "core/record_format.h"
#include "core/event_reader.h"
#include "proto/tensorboard.h"

namespace {

using namespace plotwick;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "reader_fuzz invariant broken: %s\n", what);
  std::abort();
}

class FuzzSource final : public ByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t visible, size_t max_read, bool eintr)
      : data_(data), visible_(visible), max_read_(max_read), eintr_(eintr) {}

  Result<size_t, IoError> read_some(uint8_t* out, size_t n) override {
    if (eintr_ && (interrupt_next_ = !interrupt_next_)) return IoError::os(EINTR);
    const size_t k = std::min({n, visible_ - pos_, max_read_});
    if (k > 0) std::memcpy(out, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  void show(size_t visible) { visible_ = visible; }

 private:
  const uint8_t* data_;
  size_t visible_;
  size_t pos_ = 0;
  size_t max_read_;
  bool eintr_;
  bool interrupt_next_ = false;
};

struct Outcome {
  bool is_event;
  std::string text;  // the event's encoding, or the error's debug text
  bool operator==(const Outcome&) const = default;
};

bool is_eof_error(const Error& e) {
  return e.kind() == Error::Kind::Io && !e.io().is_os() && e.io().kind() == IoKind::UnexpectedEof;
}

// Records one outcome of next(); returns false at end of iteration.
bool take(Result<std::optional<tb::Event>> r, std::vector<Outcome>& out, bool* eof_error) {
  *eof_error = false;
  if (!r.ok()) {
    const Error& e = r.error();
    if (e.kind() == Error::Kind::Io && !is_eof_error(e)) fail("I/O error from a source that never fails");
    if (e.kind() != Error::Kind::Io && e.kind() != Error::Kind::LenCrcMismatch &&
        e.kind() != Error::Kind::ProtoDecode && e.kind() != Error::Kind::CrcMismatch) {
      fail("error kind the reader never produces");
    }
    if (e.display().empty()) fail("empty display text");
    *eof_error = is_eof_error(e);
    if (!*eof_error) out.push_back({false, e.debug()});
    return true;
  }
  if (!r.value().has_value()) return false;
  std::string bytes;
  if (!tb::encode(*r.value(), bytes).ok()) fail("a read event does not encode");
  out.push_back({true, std::move(bytes)});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 2) return 0;
  const uint8_t config = input[0];
  const size_t growths = input[1] % 8;
  const uint8_t* file = input + 2;
  const size_t size = input_size - 2;
  const size_t max_read = (config & 0x0f) == 0 ? SIZE_MAX : size_t{1} << ((config & 0x0f) - 1);
  const bool eintr = config & 0x10;
  const bool grow_every_call = config & 0x20;

  // The whole file at once. Every outcome but the last consumes at least one
  // header, so more calls than this would mean the reader is stuck.
  std::vector<Outcome> whole;
  {
    EventReader reader(std::make_unique<FuzzSource>(file, size, SIZE_MAX, false));
    size_t calls = 0, eof_errors = 0;
    bool eof_error = false, more = true;
    while (more) {
      if (++calls > size / kHeaderSize + 3) fail("reader does not progress on a whole file");
      more = take(reader.next(), whole, &eof_error);
      if (eof_error && ++eof_errors > 1) fail("more than one end-of-file error in a whole file");
    }
    // The end is final while the file does not grow.
    if (take(reader.next(), whole, &eof_error) || eof_error) fail("end of iteration is not repeated");
  }

  // The same bytes in growing prefixes, in small reads, with interruptions.
  std::vector<Outcome> tailed;
  size_t compared = SIZE_MAX;
  {
    auto owned = std::make_unique<FuzzSource>(file, size * 1 / (growths + 1), max_read, eintr);
    FuzzSource* source = owned.get();
    EventReader reader(std::move(owned));
    size_t stage = 0, calls = 0;
    auto grow = [&] {
      ++stage;
      source->show(size * (stage + 1) / (growths + 1));
    };
    for (;;) {
      if (++calls > 2 * (size / kHeaderSize) + 4 * (growths + 2)) fail("reader does not progress on a growing file");
      bool eof_error = false;
      const bool more = take(reader.next(), tailed, &eof_error);
      const bool partial = stage < growths;
      if (compared == SIZE_MAX && partial && !tailed.empty() && !tailed.back().is_event &&
          tailed.back().text.starts_with("ProtoDecode")) {
        compared = tailed.size();
      }
      if (!more && !partial) break;
      if (partial && (!more || grow_every_call)) grow();
    }
  }

  const bool same = compared == SIZE_MAX
                        ? tailed == whole
                        : whole.size() >= compared && std::equal(tailed.begin(), tailed.begin() + compared, whole.begin());
  if (!same) fail("a growing file read in pieces gives other records than the whole file");
  return 0;
}
