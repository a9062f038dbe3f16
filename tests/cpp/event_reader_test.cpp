#include "core/event_reader.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/crc32c.h"
#include "core/record_format.h"

namespace plotwick {
namespace {

using Outcome = Result<std::optional<tb::Event>>;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---------------------------------------------------------------------------
// A file in memory that may grow while it is read, and a source over it that
// injects the faults a real read(2) can show.

struct FakeFile {
  std::string data;
  size_t pos = 0;
  size_t max_read = std::numeric_limits<size_t>::max();  // deliver at most this per call
  bool eintr_first = false;                              // each call fails with EINTR once first
  std::optional<size_t> fail_at;                         // deliver up to here, then one EIO
  size_t calls = 0;
};

class FakeSource final : public ByteSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeFile> f) : f_(std::move(f)) {}
  Result<size_t, IoError> read_some(uint8_t* data, size_t n) override {
    ++f_->calls;
    if (f_->eintr_first && !interrupted_) {
      interrupted_ = true;
      return IoError::os(EINTR);
    }
    interrupted_ = false;
    size_t limit = f_->data.size();
    if (f_->fail_at) {
      if (f_->pos == *f_->fail_at) {
        f_->fail_at.reset();
        return IoError::os(EIO);
      }
      limit = std::min(limit, *f_->fail_at);
    }
    size_t k = std::min({n, limit - f_->pos, f_->max_read});
    std::memcpy(data, f_->data.data() + f_->pos, k);
    f_->pos += k;
    return k;
  }

 private:
  std::shared_ptr<FakeFile> f_;
  bool interrupted_ = false;
};

// How the source delivers its bytes; every behaviour must be the same for all.
struct Shape {
  const char* name;
  size_t max_read;
  bool eintr;
};
const Shape kShapes[] = {{"whole", std::numeric_limits<size_t>::max(), false},
                         {"one_byte", 1, false},
                         {"five_bytes_eintr", 5, true}};
void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

std::shared_ptr<FakeFile> make_file(std::string data, const Shape& shape = kShapes[0]) {
  auto f = std::make_shared<FakeFile>();
  f->data = std::move(data);
  f->max_read = shape.max_read;
  f->eintr_first = shape.eintr;
  return f;
}

EventReader reader_over(const std::shared_ptr<FakeFile>& f) {
  return EventReader(std::make_unique<FakeSource>(f));
}

// ---------------------------------------------------------------------------
// Records and events.

std::string record(const std::string& payload) { return framed_record(payload); }

// A header claiming `length` bytes, with a length checksum that matches.
std::string header(uint64_t length) {
  std::string r(kHeaderSize, '\0');
  encode_record_header(reinterpret_cast<uint8_t*>(r.data()), length);
  return r;
}

std::string encoded(const tb::Event& e) {
  std::string out;
  EXPECT_TRUE(encode(e, out).ok());
  return out;
}

tb::Event scalar_event(double wall_time, int64_t step, std::string tag, float value) {
  tb::Summary::Value v;
  v.tag = std::move(tag);
  v.value.emplace<tb::Summary::Value::kSimpleValue>(value);
  tb::Summary s;
  s.value.push_back(std::move(v));
  tb::Event e;
  e.wall_time = wall_time;
  e.step = step;
  e.what.emplace<tb::Event::kSummary>(std::move(s));
  return e;
}

tb::Event version_event(std::string text) {
  tb::Event e;
  e.wall_time = 1e9;
  e.what.emplace<tb::Event::kFileVersion>(std::move(text));
  return e;
}

// wall_time asks for 8 bytes and gets 1.
const std::string kUndecodable("\x09\x00", 2);

// A file of several records of different shapes, with each record's offset.
struct Sample {
  std::vector<tb::Event> events;
  std::vector<size_t> starts;  // plus the file size at the end
  std::string data;
};

Sample sample_file() {
  Sample s;
  s.events = {scalar_event(1.25, 1, "loss", 0.5f), tb::Event{}, version_event(std::string(300, 'v')),
              scalar_event(2.5, 1LL << 40, "accuracy/top1", -3.0f)};
  for (const auto& e : s.events) {
    s.starts.push_back(s.data.size());
    s.data += record(encoded(e));
  }
  s.starts.push_back(s.data.size());
  return s;
}

// How many records of `s` lie wholly before `offset`.
size_t complete_records(const Sample& s, size_t offset) {
  size_t i = 0;
  while (i < s.events.size() && s.starts[i + 1] <= offset) ++i;
  return i;
}

// ---------------------------------------------------------------------------
// Outcomes as comparable texts.

std::string show(const Outcome& o) {
  if (!o) return "error " + o.error().debug();
  if (!o.value()) return "end";
  std::string hex = "event ";
  for (unsigned char c : encoded(*o.value())) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string show_event(const tb::Event& e) { return show(Outcome(std::optional<tb::Event>(e))); }
std::string show_error(const Error& e) { return show(Outcome(e)); }
const std::string kEnd = "end";
const std::string kEof = show_error(IoError::unexpected_eof());

// Every outcome up to and including the first end of iteration.
std::vector<std::string> drain(EventReader& r) {
  std::vector<std::string> out;
  for (size_t guard = 0; guard < 100000; ++guard) {
    out.push_back(show(r.next()));
    if (out.back() == kEnd) return out;
  }
  ADD_FAILURE() << "no end of iteration";
  return out;
}

std::vector<std::string> drain(const std::string& data) {
  auto f = make_file(data);
  auto r = reader_over(f);
  return drain(r);
}

void append(std::vector<std::string>& a, const std::vector<std::string>& b) { a.insert(a.end(), b.begin(), b.end()); }

// ---------------------------------------------------------------------------

// Written by TensorBoard's own RecordWriter: a scalar event (wall_time 1.5,
// step 7, tag "loss", simple_value 2.0), then an empty payload.
TEST(EventReaderTest, ReadsRecordsWrittenByTensorBoard) {
  const uint8_t file[] = {
      0x1a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x9b, 0xd8, 0x2d, 0x09, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f, 0x10, 0x07, 0x2a, 0x0d, 0x0a, 0x0b, 0x0a, 0x04, 0x6c,
      0x6f, 0x73, 0x73, 0x15, 0x00, 0x00, 0x00, 0x40, 0x8f, 0x94, 0xe1, 0x6b, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x03, 0x98, 0x07, 0xd8, 0xea, 0x82, 0xa2};
  auto f = make_file(std::string(reinterpret_cast<const char*>(file), sizeof file));
  auto r = reader_over(f);

  auto first = r.next();
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(*first.value(), scalar_event(1.5, 7, "loss", 2.0f));

  auto second = r.next();
  ASSERT_TRUE(second.ok()) << second.error().debug();
  ASSERT_TRUE(second.value().has_value());
  EXPECT_EQ(*second.value(), tb::Event{});  // every field at its default

  EXPECT_EQ(show(r.next()), kEnd);
  EXPECT_EQ(show(r.next()), kEnd);
}

TEST(EventReaderTest, EmptyFileEndsAtOnceAndStaysEnded) {
  auto f = make_file("");
  auto r = reader_over(f);
  EXPECT_EQ(show(r.next()), kEnd);
  EXPECT_EQ(show(r.next()), kEnd);
}

TEST(EventReaderTest, ReadsAheadManyRecordsPerReadCall) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += record(encoded(scalar_event(i, i, "t", 1.0f)));
  auto f = make_file(data);
  auto r = reader_over(f);
  auto out = drain(r);
  EXPECT_EQ(out.size(), 1001u);
  EXPECT_LT(f->calls, 10u) << "reads per record should be far below one";
}

class ShapedTest : public ::testing::TestWithParam<Shape> {};
INSTANTIATE_TEST_SUITE_P(Sources, ShapedTest, ::testing::ValuesIn(kShapes),
                         [](const auto& test) { return std::string(test.param.name); });

// A file cut at every byte offset gives its complete records, then silence
// (cut inside a length field) or "failed to fill whole buffer" (cut later),
// then the end, again and again. When the rest of the file then arrives, the
// cut record is read whole from its start and every record after it too.
TEST_P(ShapedTest, TruncatedAtEveryOffsetThenCompleted) {
  const Sample s = sample_file();
  for (size_t cut = 0; cut <= s.data.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    auto f = make_file(s.data.substr(0, cut), GetParam());
    auto r = reader_over(f);

    std::vector<std::string> want;
    size_t i = 0;
    for (; i < complete_records(s, cut); ++i) want.push_back(show_event(s.events[i]));
    if (i < s.events.size() && cut - s.starts[i] >= kLengthSize) want.push_back(kEof);
    want.push_back(kEnd);
    EXPECT_EQ(drain(r), want);
    EXPECT_EQ(show(r.next()), kEnd);

    f->data = s.data;
    std::vector<std::string> rest;
    for (; i < s.events.size(); ++i) rest.push_back(show_event(s.events[i]));
    rest.push_back(kEnd);
    EXPECT_EQ(drain(r), rest);
  }
}

// A reader tailing a file that a writer fills in pieces of every size: each
// record is returned exactly once and whole, whatever the pieces cut.
TEST_P(ShapedTest, TailsAFileWrittenInPieces) {
  const Sample s = sample_file();
  std::vector<std::string> all;
  for (const auto& e : s.events) all.push_back(show_event(e));

  for (size_t piece : {1, 2, 5, 11, 13, 64, 1000}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    auto f = make_file("", GetParam());
    auto r = reader_over(f);
    std::vector<std::string> events;
    for (size_t at = 0; at < s.data.size(); at += piece) {
      f->data += s.data.substr(at, piece);
      for (std::string o = show(r.next()); o != kEnd; o = show(r.next())) {
        if (o == kEof) continue;  // the writer is not done with this record yet
        events.push_back(o);
      }
    }
    EXPECT_EQ(events, all);
    EXPECT_EQ(show(r.next()), kEnd);
  }
}

// The same through read(2) on a real file that another descriptor appends to.
TEST(EventReaderTest, TailsARealFile) {
  std::string name_path = (std::filesystem::temp_directory_path() / "plotwick_reader_test_XXXXXX").string();
  char* name = name_path.data();
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  FileSink writer{File(fd)};
  auto append_bytes = [&](const std::string& b) {
    size_t written = 0;
    ASSERT_TRUE(write_all(writer, bytes(b), b.size(), &written).ok());
  };
  const Sample s = sample_file();
  append_bytes(s.data.substr(0, s.starts[1]));

  auto file = File::open_read(name);
  ASSERT_TRUE(file.ok());
  EventReader r(std::make_unique<FileSource>(std::move(file).value()));
  EXPECT_EQ(drain(r), (std::vector<std::string>{show_event(s.events[0]), kEnd}));
  append_bytes(s.data.substr(s.starts[1], s.starts[2] + 30 - s.starts[1]));
  EXPECT_EQ(drain(r), (std::vector<std::string>{show_event(s.events[1]), kEof, kEnd}));
  append_bytes(s.data.substr(s.starts[2] + 30));
  EXPECT_EQ(drain(r), (std::vector<std::string>{show_event(s.events[2]), show_event(s.events[3]), kEnd}));
  ::unlink(name);
}

// One bit changed anywhere in a record never goes unnoticed: the header gives
// LenCrcMismatch, a payload that no longer decodes ProtoDecode (before its
// checksum is looked at), any other change CrcMismatch; the next call starts
// where the resume table says (after the 12 header bytes, or after the record).
TEST(EventReaderTest, BitFlippedInEveryByteOfARecord) {
  tb::Event before = scalar_event(3.0, 9, "before", 1.0f);
  tb::Event target = scalar_event(1234.5, 77, "some/tag", 0.25f);
  tb::Event after = scalar_event(4.0, 10, "after", 2.0f);
  const std::string payload = encoded(target);
  const std::string rec = record(payload);
  const std::string head = record(encoded(before));
  const std::string tail = record(encoded(after));
  const size_t payload_end = kHeaderSize + payload.size();
  const uint32_t len_crc = decode_fixed32(bytes(rec) + kLengthSize);
  const uint32_t payload_crc = decode_fixed32(bytes(rec) + payload_end);

  int decode_errors = 0, crc_errors = 0;
  for (size_t i = 0; i < rec.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(i) + " bit " + std::to_string(bit));
      std::string bad = rec;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      const uint8_t* b = bytes(bad);

      std::string error;
      size_t resume;
      if (i < kLengthSize) {
        error = show_error(Error::len_crc_mismatch(len_crc, masked_crc(b, kLengthSize)));
        resume = kHeaderSize;
      } else if (i < kHeaderSize) {
        error = show_error(Error::len_crc_mismatch(decode_fixed32(b + kLengthSize), masked_crc(b, kLengthSize)));
        resume = kHeaderSize;
      } else if (i < payload_end) {
        auto decoded = tb::decode(b + kHeaderSize, payload.size());
        if (decoded) {
          error = show_error(Error::crc_mismatch(payload_crc, masked_crc(b + kHeaderSize, payload.size())));
          ++crc_errors;
        } else {
          error = show_error(Error(decoded.error()));
          ++decode_errors;
        }
        resume = rec.size();
      } else {
        error = show_error(Error::crc_mismatch(decode_fixed32(b + payload_end), payload_crc));
        resume = rec.size();
      }

      const std::string file = head + bad + tail;
      std::vector<std::string> want = {show_event(before), error};
      append(want, drain(file.substr(head.size() + resume)));
      EXPECT_EQ(drain(file), want);
    }
  }
  EXPECT_GT(decode_errors, 0);
  EXPECT_GT(crc_errors, 0);
}

TEST(EventReaderTest, UndecodablePayloadIsSkippedWhole) {
  tb::Event first = scalar_event(1, 1, "a", 1.0f), third = scalar_event(3, 3, "c", 3.0f);
  const std::string decode_error = show_error(Error(tb::decode(bytes(kUndecodable), kUndecodable.size()).error()));

  std::string wrong_crc = record(kUndecodable);
  wrong_crc.back() = static_cast<char>(wrong_crc.back() ^ 0x40);
  for (const std::string& middle : {record(kUndecodable), wrong_crc}) {
    const std::vector<std::string> want = {show_event(first), decode_error, show_event(third), kEnd};
    EXPECT_EQ(drain(record(encoded(first)) + middle + record(encoded(third))), want);
  }
}

// The decode error comes first even when the file ends inside that record's
// checksum; the reader is then at the end of the file, and what arrives next
// is read as a new record.
TEST(EventReaderTest, UndecodablePayloadCutInsideItsChecksum) {
  tb::Event first = scalar_event(1, 1, "a", 1.0f), later = scalar_event(5, 5, "e", 5.0f);
  const std::string decode_error = show_error(Error(tb::decode(bytes(kUndecodable), kUndecodable.size()).error()));
  const std::string bad = record(kUndecodable);
  for (size_t kept = 0; kept < kFooterSize; ++kept) {
    SCOPED_TRACE("checksum bytes kept " + std::to_string(kept));
    auto f = make_file(record(encoded(first)) + bad.substr(0, bad.size() - kFooterSize + kept));
    auto r = reader_over(f);
    EXPECT_EQ(drain(r), (std::vector<std::string>{show_event(first), decode_error, kEnd}));
    f->data += record(encoded(later));
    EXPECT_EQ(drain(r), (std::vector<std::string>{show_event(later), kEnd}));
  }
}

// The borrowed event is decoded over whatever the record before left in it
// (more values, another oneof member, source_metadata, a payload that failed
// to decode or whose checksum failed); each outcome must still be what an
// owned event from a fresh decode gives, also when the two calls alternate.
TEST(EventReaderTest, BorrowedEventsMatchFreshOnesWhateverCameBefore) {
  using V = tb::Summary::Value;
  tb::Event rich = scalar_event(4, 4, "r0", 1.0f);
  auto& values = std::get<tb::Event::kSummary>(rich.what).value;
  values.emplace_back().tag = "r1";
  values.back().value.emplace<V::kImage>().operator*().encoded_image_string = "png";
  values.emplace_back().tag = "r2";
  values.back().value.emplace<V::kSimpleValue>(2.0f);
  values.back().metadata.emplace().plugin_data.emplace().plugin_name = "scalars";
  rich.source_metadata.emplace().writer = "w";
  tb::Event step_only;
  step_only.step = 9;
  tb::Event empty_summary;
  empty_summary.what.emplace<tb::Event::kSummary>();
  const tb::Event scalar = scalar_event(5, 5, "s", 5.0f);

  std::string bad_crc = record(encoded(rich));
  bad_crc.back() = static_cast<char>(bad_crc.back() ^ 0x01);
  const std::string payload = encoded(rich);
  const std::string crc_error = show_error(Error::crc_mismatch(
      decode_fixed32(bytes(bad_crc) + bad_crc.size() - kFooterSize), masked_crc(bytes(payload), payload.size())));
  const std::string decode_error = show_error(Error(tb::decode(bytes(kUndecodable), kUndecodable.size()).error()));

  const std::string data = record(encoded(rich)) + record(kUndecodable) + record(encoded(scalar)) +
                           record(encoded(rich)) + bad_crc + record(encoded(scalar)) + record(encoded(step_only)) +
                           record(encoded(rich)) + record(encoded(version_event("v"))) +
                           record(encoded(empty_summary)) + record(encoded(rich)) + record(encoded(empty_summary));
  const std::vector<std::string> want = {
      show_event(rich),      decode_error,           show_event(scalar),        show_event(rich),
      crc_error,             show_event(scalar),     show_event(step_only),     show_event(rich),
      show_event(version_event("v")), show_event(empty_summary), show_event(rich), show_event(empty_summary), kEnd};

  for (int owned_every : {0, 1, 2, 3}) {  // 0: borrowed only; k: every k-th call owned
    SCOPED_TRACE("owned every " + std::to_string(owned_every));
    auto f = make_file(data);
    auto r = reader_over(f);
    std::vector<std::string> got;
    for (size_t i = 0; got.size() < want.size(); ++i) {
      if (owned_every != 0 && i % owned_every == 0) {
        got.push_back(show(r.next()));
        continue;
      }
      auto b = r.next_borrowed();
      got.push_back(!b ? show_error(b.error()) : b.value() == nullptr ? kEnd : show_event(*b.value()));
    }
    EXPECT_EQ(got, want);
  }
}

TEST_P(ShapedTest, LongRecordThenShortOneFromTheReusedBuffer) {
  tb::Event long_event;
  long_event.what.emplace<tb::Event::kGraphDef>(std::string(1 << 20, '\x5a'));
  tb::Event short_event = scalar_event(1, 2, "s", 3.0f);
  auto f = make_file(record(encoded(long_event)) + record(encoded(short_event)), GetParam());
  auto r = reader_over(f);

  EXPECT_EQ(show(r.next()), show_event(long_event));
  const size_t capacity = r.buffer_capacity();
  EXPECT_GE(capacity, size_t{1} << 20);
  EXPECT_EQ(show(r.next()), show_event(short_event));
  EXPECT_EQ(show(r.next()), kEnd);
  EXPECT_EQ(r.buffer_capacity(), capacity) << "the buffer never shrinks";
}

// A length field with a valid checksum asking for far more than the file
// holds: the memory follows the bytes that arrive, never the length field.
TEST(EventReaderTest, HugeLengthEndsInFailedToFillWithMemoryNearTheFileSize) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (uint64_t length : {uint64_t{1} << 30, uint64_t{1} << 62, uint64_t{1} << 63, max - 17, max - 16, max - 12, max}) {
    for (size_t junk : {size_t{88}, size_t{8} << 20}) {
      SCOPED_TRACE(std::to_string(length) + " with " + std::to_string(junk) + " bytes");
      const std::string file = header(length) + std::string(junk, '\x01');
      auto f = make_file(file);
      auto r = reader_over(f);
      EXPECT_EQ(show(r.next()), kEof);
      EXPECT_EQ(show(r.next()), kEnd);
      EXPECT_LE(r.buffer_capacity(), 2 * file.size() + (64 << 10));
    }
  }
}

// A source that never ends: the buffer grows until memory runs out, and the
// reader says so instead of aborting.
class EndlessSource final : public ByteSource {
 public:
  Result<size_t, IoError> read_some(uint8_t* data, size_t n) override {
    if (!sent_header_) {
      sent_header_ = true;
      const std::string h = header(uint64_t{1} << 62);
      std::memcpy(data, h.data(), h.size());  // the reader always asks for at least a header
      return h.size();
    }
    return n;  // the bytes' values do not matter
  }

 private:
  bool sent_header_ = false;
};

// Runs in a child process with little address space: exits 0 when the
// reader returned Io with ENOMEM.
[[maybe_unused]] void read_endless_source_with_little_memory() {
  rlimit limit{size_t{512} << 20, size_t{512} << 20};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  EventReader r(std::make_unique<EndlessSource>());
  auto o = r.next();
  bool enomem = !o && o.error().kind() == Error::Kind::Io && o.error().io().is_os() && o.error().io().code() == ENOMEM;
  std::_Exit(enomem ? 0 : 1);
}

TEST(EventReaderDeathTest, OutOfMemoryIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need more address space than this test allows";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_endless_source_with_little_memory(), ::testing::ExitedWithCode(0), "");
#endif
}

// A read error anywhere: the records before it, then Io with the system's
// error, then reading goes on right after the bytes delivered before it.
TEST_P(ShapedTest, ReadErrorAtEveryOffset) {
  const Sample s = sample_file();
  const std::string io_error = show_error(IoError::os(EIO));
  for (size_t at = 0; at <= s.data.size(); ++at) {
    SCOPED_TRACE("error at " + std::to_string(at));
    auto f = make_file(s.data, GetParam());
    f->fail_at = at;
    auto r = reader_over(f);
    std::vector<std::string> want;
    for (size_t i = 0; i < complete_records(s, at); ++i) want.push_back(show_event(s.events[i]));
    want.push_back(io_error);
    append(want, drain(s.data.substr(at)));
    std::vector<std::string> got;
    for (size_t k = 0; k < want.size(); ++k) got.push_back(show(r.next()));
    EXPECT_EQ(got, want);
  }
}

// An error while waiting at the end of a file for a cut record to be
// completed keeps the reader waiting for that record.
TEST(EventReaderTest, ReadErrorWhileWaitingForACutRecord) {
  const Sample s = sample_file();
  const size_t cut = s.starts[2] + 20;
  auto f = make_file(s.data.substr(0, cut));
  auto r = reader_over(f);
  EXPECT_EQ(drain(r), (std::vector<std::string>{show_event(s.events[0]), show_event(s.events[1]), kEof, kEnd}));
  f->fail_at = cut;
  EXPECT_EQ(show(r.next()), show_error(IoError::os(EIO)));
  EXPECT_EQ(show(r.next()), kEnd);
  f->data = s.data;
  EXPECT_EQ(drain(r), (std::vector<std::string>{show_event(s.events[2]), show_event(s.events[3]), kEnd}));
}

}  // namespace
}  // namespace plotwick
