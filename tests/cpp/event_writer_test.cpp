/*
 * Exercises EventWriter from two sides: the bytes it hands to a sink and the files it creates on
 * disk. The sink tests drive a writer over ScriptedSink, which can shorten or fail individual
 * write calls, then check the stored bytes, the error and the cut requests. Stored records are
 * read back through payloads() and decoded(), so leftover torn bytes show up as test failures. The
 * tests of create use a fresh temporary directory and, in most cases, a WriterEnv with fixed
 * clock, host name and process id, which makes file names predictable. File names also depend on a
 * counter shared by the whole process, so tests sample it just before calling create.
 */
#include "core/event_writer.h"
#include "core/event_reader.h"
#include "core/io.h"
#include "core/record.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/crc32c.h"
#include "core/record_format.h"
#include "core/wav.h"
#include "proto/tensorboard.h"

namespace plotwick {
namespace {

namespace fs = std::filesystem;

// Takes ints so that values above 0x7F need no cast at the call site. Zero bytes are kept, whereas
// a string built from a plain literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Gives the eight bytes a double takes on the wire by passing its bit pattern through the same
// fixed64 encoder the record format uses.
std::string le_double(double d) {
  uint8_t b[8];
  encode_fixed64(b, std::bit_cast<uint64_t>(d));
  return std::string(reinterpret_cast<char*>(b), 8);
}

// The closure captures both numbers by value, so it stays usable after the call and returns the
// same instant however often the writer asks.
std::function<timespec()> fixed_clock(time_t secs, long nanos) {
  return [=] { return timespec{secs, nanos}; };
}

// The payloads of the whole records in `data`; a torn or corrupt record fails
// the test.
std::vector<std::string> payloads(const std::string& data) {
  std::vector<std::string> out;
  RecordReader reader(std::make_unique<MemorySource>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // Copies the payload into a string of its own, so the results do not depend on the reader's
  // storage once the callback has returned.
  auto take = [&](const uint8_t* payload, size_t n) -> Status {
    out.emplace_back(reinterpret_cast<const char*>(payload), n);
    return ok_status();
  };
  for (;;) {
    // There are three outcomes: an error, which fails the test but still returns the records read
    // before it; false, the end of the data; and true, meaning take has already stored one more
    // payload.
    auto got = reader.next(take);
    if (!got) {
      ADD_FAILURE() << got.error().display() << " after " << out.size() << " records";
      break;
    }
    if (!got.value()) break;
  }
  return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// decode the caller goes on with a default event, so later comparisons may fail as well.
tb::Event decoded(const std::string& payload) {
  auto e = tb::decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  EXPECT_TRUE(e.ok());
  return e.ok() ? std::move(e).value() : tb::Event{};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A sink that keeps what it accepts. Each write call takes the next outcome
// of its script; with the script used up it accepts everything.
class ScriptedSink final : public ByteSink {
 public:
  // A non-zero err takes precedence over accept. An accept of 0 with no error models a write call
  // that succeeds without taking a byte.
  struct Outcome {
    size_t accept;  // bytes to accept at most, when err == 0
    int err = 0;
  };
  static Outcome accept(size_t n) { return {n, 0}; }
  static Outcome fail(int err) { return {0, err}; }

  // Each call uses up one outcome, including a call that merely retries after EINTR, so a script
  // has to list outcomes in the order of calls. An accept larger than n is capped at n: accept(10)
  // for a 6-byte write takes 6 and the other 4 are not carried over.
  Result<size_t, IoError> write_some(const uint8_t* bytes_in, size_t n) override {
    ++write_calls;
    size_t take = n;
    if (!script.empty()) {
      Outcome o = script.front();
      script.pop_front();
      if (o.err != 0) return IoError::os(o.err);
      take = std::min(n, o.accept);
    }
    this->data.append(reinterpret_cast<const char*>(bytes_in), take);
    return take;
  }
  Result<Unit, IoError> truncate_to(uint64_t size) override {
    // The request is noted before fail_cut is looked at, so cuts also counts attempts that failed
    // and left data untouched.
    cuts.push_back(size);
    if (fail_cut) return IoError::os(EIO);
    data.resize(size);
    return Unit{};
  }

  std::string data;
  std::deque<Outcome> script;
  int write_calls = 0;
  std::vector<uint64_t> cuts;
  bool fail_cut = false;
};

// Pairs a writer with a view of the sink it owns. The sink pointer is non-owning and is valid only
// while writer holds its value. The default clock stands at 1.5 s.
struct SinkWriter {
  explicit SinkWriter(std::function<timespec()> clock = fixed_clock(1, 500000000)) {
    auto owned = std::make_unique<ScriptedSink>();
    // The raw pointer must be taken before the move, since owned is empty afterwards.
    sink = owned.get();
    writer.emplace(EventWriter::over_sink(std::move(owned), std::move(clock)));
  }
  ScriptedSink* sink;
  std::optional<EventWriter> writer;
};

// An event file built in memory (a log dir at a URL) is the same bytes a
// file gets, and reads back record for record; a cut keeps the records before it.
TEST(EventWriterWrite, MemorySinkBuildsTheFileAsAFileSinkWould) {
  // Declared before the writer so that it is destroyed after it; the sink is given this string's
  // address.
  std::string memory;
  auto writer = EventWriter::over_sink(std::make_unique<MemorySink>(&memory), fixed_clock(1, 500000000));
  SinkWriter reference;
  for (int64_t step = 0; step < 50; ++step) {
    ASSERT_TRUE(writer.write_scalar(step, "loss", 1.0f / static_cast<float>(step + 1)));
    ASSERT_TRUE(reference.writer->write_scalar(step, "loss", 1.0f / static_cast<float>(step + 1)));
  }
  EXPECT_EQ(memory, reference.sink->data);
  EventReader reader(std::make_unique<MemorySource>(reinterpret_cast<const uint8_t*>(memory.data()), memory.size()));
  for (int64_t step = 0; step < 50; ++step) {
    auto event = reader.next();
    ASSERT_TRUE(event.ok() && event.value().has_value());
    EXPECT_EQ(event.value()->step, step);
  }
  auto end = reader.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());

  // A second sink over the same string. Truncation takes an absolute size, so asking for the old
  // full size after the cut to half must leave the half as it is.
  MemorySink sink(&memory);
  const size_t whole = memory.size();
  ASSERT_TRUE(sink.truncate_to(whole / 2));
  EXPECT_EQ(memory.size(), whole / 2);
  ASSERT_TRUE(sink.truncate_to(whole));  // never grows: a cut only shortens
  EXPECT_EQ(memory.size(), whole / 2);
}

// ---------------------------------------------------------------- record bytes

struct ScalarCase {
  // The step field is tag byte 0x10 followed by a varint. Zero is the default and is left out
  // altogether. For -1 the 64 set bits are split into groups of seven: nine groups make nine 0xFF
  // bytes and cover 63 bits, and the last bit gives the final 0x01.
  const char* name;
  int64_t step;
  std::string step_bytes;  // the step field as it must appear on the wire
};
// Lets gtest name the case in failure messages instead of dumping the bytes of the struct.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }


class ScalarRecord : public testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarRecord, MatchesTheReferenceEncoding) {
  SinkWriter w;  // clock at 1.5 s
  ASSERT_TRUE(w.writer->write_scalar(GetParam().step, "a", 2.0f).ok());
  // wall_time 1.5, the step, then a summary with one value: tag "a", simple_value 2.0.
  std::string payload = bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}) + GetParam().step_bytes +
                        bytes({0x2A, 0x0A, 0x0A, 0x08, 0x0A, 0x01, 0x61, 0x15, 0x00, 0x00, 0x00, 0x40});
  const std::string& data = w.sink->data;
  // For step 3 the payload is 9 bytes of wall_time, 2 of step and 12 of summary, 23 in all. The
  // rest of the record is the fixed overhead of header and footer.
  ASSERT_EQ(data.size(), payload.size() + kRecordOverhead);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  EXPECT_EQ(decode_fixed64(p), payload.size());
  EXPECT_EQ(data.substr(kHeaderSize, payload.size()), payload);
  ASSERT_EQ(payloads(data).size(), 1u);
  tb::Event e = decoded(payload);
  EXPECT_EQ(e.step, GetParam().step);
  EXPECT_EQ(e.wall_time, 1.5);
  EXPECT_EQ(w.sink->write_calls, 1) << "one write call per record";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ScalarRecord,
    testing::Values(ScalarCase{"step_3", 3, bytes({0x10, 0x03})}, ScalarCase{"step_0_not_on_wire", 0, ""},
                    ScalarCase{"negative_step_ten_byte_varint", -1,
                               bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(EventWriterWrite, WallTimeCarriesNanoseconds) {
  SinkWriter w(fixed_clock(1700000000, 250000000));
  ASSERT_TRUE(w.writer->write_scalar(1, "", 0.0f).ok());
  auto records = payloads(w.sink->data);
  ASSERT_EQ(records.size(), 1u);
  tb::Event e = decoded(records[0]);
  // Exact comparison works because .25 is a power of two and the whole number fits easily in a
  // double's 53 significant bits.
  EXPECT_EQ(e.wall_time, 1700000000.25);
  ASSERT_EQ(e.what.index(), tb::Event::kSummary);
  const auto& values = std::get<tb::Event::kSummary>(e.what).value;
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].tag, "");
  // The value written was 0.0, the default for a float. The oneof member must still be present, or
  // a reader could not tell a zero scalar from a value with no data.
  EXPECT_EQ(values[0].value.index(), tb::Summary::Value::kSimpleValue);
}

TEST(EventWriterWrite, ClockBefore1970WritesNothing) {
  struct Case {
    time_t secs;
    long nanos;
    uint64_t before_secs;
    uint32_t before_nanos;
  };
  // The nanoseconds of a timespec count forward even when the seconds are negative, so -2 s plus
  // 500000000 ns is 1.5 s before the epoch, reported as 1 and 500000000. Likewise -1 s plus
  // 999999999 ns is one nanosecond before it, reported as 0 and 1.
  for (const Case& c : {Case{-2, 500000000, 1, 500000000}, Case{-3, 0, 3, 0}, Case{-1, 999999999, 0, 1}}) {
    SinkWriter w(fixed_clock(c.secs, c.nanos));
    auto r = w.writer->write_scalar(1, "a", 1.0f);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), Error::Kind::SystemTime);
    EXPECT_EQ(r.error().system_time().secs, c.before_secs) << c.secs;
    EXPECT_EQ(r.error().system_time().nanos, c.before_nanos) << c.secs;
    EXPECT_EQ(r.error().display(), "second time provided was later than self");
    // The clock error must come before the sink is touched, so there is nothing to cut back.
    EXPECT_EQ(w.sink->write_calls, 0);
  }
}

// ---------------------------------------------------------------- write faults

struct FaultCase {
  const char* name;
  std::vector<ScriptedSink::Outcome> script;  // for the second of three records
  int want_errno;                             // 0: success; -1: WriteZero
  bool cut;                                   // part of the record reached the sink
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }


class WriteFault : public testing::TestWithParam<FaultCase> {};

TEST_P(WriteFault, GivesTheErrorAndLeavesOnlyWholeRecords) {
  const FaultCase& c = GetParam();
  SinkWriter w;
  ASSERT_TRUE(w.writer->write_scalar(1, "first", 1.0f).ok());
  // A copy, not a reference: it is the yardstick for both the cut position and the final check
  // that the first record is unchanged.
  const std::string first = w.sink->data;

  w.sink->script.assign(c.script.begin(), c.script.end());
  auto r = w.writer->write_scalar(2, "second", 2.0f);
  if (c.want_errno == 0) {
    EXPECT_TRUE(r.ok());
  } else {
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), Error::Kind::Io);
    if (c.want_errno < 0) {
      EXPECT_EQ(r.error().io().kind(), IoKind::WriteZero);
      EXPECT_EQ(r.error().display(), "failed to write whole buffer");
    } else {
      EXPECT_TRUE(r.error().io().is_os());
      EXPECT_EQ(r.error().io().code(), c.want_errno);
    }
  }
  // A cut is expected only when some bytes of the failed record were accepted, and it must go back
  // to the end of the first record. If the very first write call fails, truncate_to must not be
  // called at all.
  EXPECT_EQ(w.sink->cuts, c.cut ? std::vector<uint64_t>{first.size()} : std::vector<uint64_t>{});
  // Drops any outcomes that were not used, so that the third record meets a sink that accepts
  // everything.
  w.sink->script.clear();

  // Shows that the writer stays usable after the fault. Torn bytes left between the first and
  // third records would make payloads() report a failure.
  ASSERT_TRUE(w.writer->write_scalar(3, "third", 3.0f).ok());
  std::vector<int64_t> steps;
  const char* tags[] = {"first", "second", "third"};
  for (const auto& p : payloads(w.sink->data)) {
    tb::Event e = decoded(p);
    steps.push_back(e.step);
    ASSERT_EQ(e.what.index(), tb::Event::kSummary);
    // Steps count from 1 and tags from 0, so step 3 must carry tags[2], "third".
    EXPECT_EQ(std::get<tb::Event::kSummary>(e.what).value.at(0).tag, tags[e.step - 1]);
  }
  const std::vector<int64_t> want = c.want_errno == 0 ? std::vector<int64_t>{1, 2, 3} : std::vector<int64_t>{1, 3};
  EXPECT_EQ(steps, want);
  EXPECT_EQ(w.sink->data.substr(0, first.size()), first);
}

using O = ScriptedSink;
// EINTR is retried and does not count as a failure. In short_writes_continue the sink takes 5
// bytes, then 1, then interrupts, and with the script used up takes the rest, so the write
// succeeds. In enospc_mid_record 10 bytes end inside the 12-byte header, while 13 in
// efbig_in_payload reach one byte into the payload; both leave a part that must be cut off.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFault,
    testing::Values(FaultCase{"eintr_is_retried", {O::fail(EINTR)}, 0, false},
                    FaultCase{"short_writes_continue", {O::accept(5), O::accept(1), O::fail(EINTR)}, 0, false},
                    FaultCase{"zero_write_at_start", {O::accept(0)}, -1, false},
                    FaultCase{"zero_write_after_part", {O::accept(5), O::accept(0)}, -1, true},
                    FaultCase{"enospc_at_start", {O::fail(ENOSPC)}, ENOSPC, false},
                    FaultCase{"enospc_mid_record", {O::accept(10), O::fail(ENOSPC)}, ENOSPC, true},
                    FaultCase{"efbig_in_payload", {O::accept(13), O::fail(EINTR), O::fail(EFBIG)}, EFBIG, true},
                    FaultCase{"efbig_before_footer", {O::accept(12 + 16), O::fail(EFBIG)}, EFBIG, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(EventWriterWrite, FailedCutKeepsTheOriginalErrorAndLaterCutsSpareWholeRecords) {
  SinkWriter w;
  ASSERT_TRUE(w.writer->write_scalar(1, "a", 1.0f).ok());
  w.sink->script = {O::accept(10), O::fail(ENOSPC)};
  // With the cut failing as well, the 10 accepted bytes stay in the sink behind the first record.
  w.sink->fail_cut = true;
  auto r = w.writer->write_scalar(2, "b", 2.0f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io().code(), ENOSPC) << "the cut's own error must not replace the write's";
  const std::string kept = w.sink->data;  // first record + 10 torn bytes

  w.sink->fail_cut = false;
  ASSERT_TRUE(w.writer->write_scalar(3, "c", 3.0f).ok());
  const std::string before_fourth = w.sink->data;
  w.sink->script = {O::accept(4), O::fail(ENOSPC)};
  ASSERT_FALSE(w.writer->write_scalar(4, "d", 4.0f).ok());
  // The later cut goes back to the end of the third record, not into it.
  ASSERT_EQ(w.sink->cuts.size(), 2u);
  // The writer's idea of the end must include the 10 torn bytes. Counting whole records alone
  // would put this cut 10 bytes too early, inside the third record.
  EXPECT_EQ(w.sink->cuts[1], before_fourth.size());
  EXPECT_EQ(w.sink->data, before_fourth);
  // The third record was appended after the torn bytes; nothing already stored was rewritten.
  EXPECT_EQ(before_fourth.substr(0, kept.size()), kept);
}

// ---------------------------------------------------------------- audio events

struct AudioCase {
  // The expected rate is held apart from the input because the Audio message stores a float, which
  // cannot represent every uint32_t.
  const char* name;
  uint32_t rate;
  std::string head;  // the Audio message up to encoded_audio_string
  float want_rate;
};
void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }


class AudioEvent : public testing::TestWithParam<AudioCase> {};

TEST_P(AudioEvent, CarriesTheWavAsAMonoAudioValue) {
  const AudioCase& c = GetParam();
  const std::vector<float> samples{0.0f, 1.0f, -1.0f, 0.5f};
  std::string wav;
  ASSERT_TRUE(encode_wav(wav, std::span<const float>(samples), c.rate).ok());
  // A 44-byte header plus four samples of two bytes each. The same 52 appears as the length byte
  // 0x34 in the expected message below.
  ASSERT_EQ(wav.size(), 52u);

  SinkWriter w;
  ASSERT_TRUE(w.writer->write_audio(7, "clip", samples, c.rate).ok());
  auto records = payloads(w.sink->data);
  ASSERT_EQ(records.size(), 1u);
  // After the rate come one channel (0x10 0x01), four frames (0x18 0x04), the WAV with its length,
  // and the content type, whose length byte 0x09 matches the nine characters of "audio/wav".
  std::string audio_bytes = c.head + bytes({0x10, 0x01, 0x18, 0x04, 0x22, 0x34}) + wav + bytes({0x2A, 0x09}) +
                            "audio/wav";
  EXPECT_NE(records[0].find(audio_bytes), std::string::npos);

  tb::Event e = decoded(records[0]);
  EXPECT_EQ(e.step, 7);
  ASSERT_EQ(e.what.index(), tb::Event::kSummary);
  const auto& values = std::get<tb::Event::kSummary>(e.what).value;
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].tag, "clip");
  EXPECT_TRUE(values[0].node_name.empty());
  EXPECT_FALSE(values[0].metadata.has_value());
  ASSERT_EQ(values[0].value.index(), tb::Summary::Value::kAudio);
  const auto& audio = *std::get<tb::Summary::Value::kAudio>(values[0].value);
  EXPECT_EQ(audio.sample_rate, c.want_rate);
  EXPECT_EQ(audio.num_channels, 1);
  EXPECT_EQ(audio.length_frames, 4);
  EXPECT_EQ(audio.encoded_audio_string, wav);
  EXPECT_EQ(audio.content_type, "audio/wav");
  // Bytes 24 to 27 of the WAV header hold the sample rate as an integer, so 16777217 survives here
  // although the float field rounds it.
  EXPECT_EQ(decode_fixed32(reinterpret_cast<const uint8_t*>(wav.data()) + 24), c.rate) << "header rate is exact";
}

// A float has 24 significant bits, so 16777217, which is 2^24 + 1, becomes 16777216. Rate 0 is the
// default value and its field is missing from the message, hence the empty head.
INSTANTIATE_TEST_SUITE_P(
    Rates, AudioEvent,
    testing::Values(AudioCase{"rate_16000", 16000, bytes({0x0D, 0x00, 0x00, 0x7A, 0x46}), 16000.0f},
                    AudioCase{"rate_above_2_24_rounds", 16777217, bytes({0x0D, 0x00, 0x00, 0x80, 0x4B}),
                              16777216.0f},
                    AudioCase{"rate_0_not_on_wire", 0, "", 0.0f}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------- create

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl_path = (std::filesystem::temp_directory_path() / "event_writer_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a
    // constant string.
    char* tmpl = tmpl_path.data();
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights on subdirectories again before removal, since a test may leave a
    // read-only one behind. Errors go to ec and are ignored, so cleanup cannot throw.
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }

  // Fixes everything a file name takes from the system: time, host name and process id 4242. The
  // host is captured by value, so the returned environment can outlive this call.
  static WriterEnv env(time_t secs, std::string host = "node7") {
    return WriterEnv{fixed_clock(secs, 0),
                     [host]() -> Result<std::string, IoError> { return host; },
                     [] { return int64_t{4242}; }};
  }
  // Builds the expected name independently of the writer. Seconds are passed as text so that a
  // test can spell out the padding.
  static std::string name(const std::string& secs, uint64_t uid, const std::string& host = "node7") {
    return "events.out.tfevents." + secs + "." + host + ".4242." + std::to_string(uid);
  }
  std::vector<std::string> listing(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(d)) out.push_back(entry.path().filename().string());
    // Directory iteration has no guaranteed order, so the names are sorted to make comparisons
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
};

class FileNames : public TempDir, public testing::WithParamInterface<std::pair<time_t, const char*>> {};

TEST_P(FileNames, PadSecondsToTenDigits) {
  // Reading the counter also uses up a value: if this call returns 7, create gets 8. The
  // prediction holds as long as nothing else in the process takes a value in between.
  uint64_t next = next_file_counter() + 1;
  auto w = EventWriter::create(dir, env(GetParam().first));
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_EQ(w.value().file_path(), dir + "/" + name(GetParam().second, next));
  EXPECT_TRUE(fs::is_regular_file(*w.value().file_path()));
}

// Covers nine digits, which gain a leading zero, ten, which stay as they are, and eleven, which
// must not be shortened.
INSTANTIATE_TEST_SUITE_P(Seconds, FileNames,
                         testing::Values(std::pair<time_t, const char*>{999999999, "0999999999"},
                                         std::pair<time_t, const char*>{1700000000, "1700000000"},
                                         std::pair<time_t, const char*>{10000000000, "10000000000"}));

TEST_F(TempDir, HostNameEndsAtTheFirstNulAndInvalidUtf8BecomesReplacement) {
  struct Case {
    std::string buffer, shown;
  };
  // The explicit length keeps the NUL bytes in the buffer. The literal is split after \xff because
  // a following "c" would be read as another hex digit. The lone 0xFF is not valid UTF-8 and must
  // appear as EF BF BD, the encoding of U+FFFD.
  for (const Case& c : {Case{std::string("ab\xff" "c\0\0zz", 7), "ab\xEF\xBF\xBD" "c"},
                        Case{"no-nul-at-all", "no-nul-at-all"}}) {
    uint64_t next = next_file_counter() + 1;
    auto w = EventWriter::create(dir, env(1700000000, c.buffer));
    ASSERT_TRUE(w.ok()) << w.error().display();
    EXPECT_EQ(w.value().file_path(), dir + "/" + name("1700000000", next, c.shown));
  }
}

TEST_F(TempDir, WritersInTheSameSecondDifferOnlyInTheCounter) {
  auto a = EventWriter::create(dir, env(1700000000));
  auto b = EventWriter::create(dir, env(1700000000));
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string& pa = *a.value().file_path();
  const std::string& pb = *b.value().file_path();
  // The counter is the part after the last dot. It is compared as a number, so a step from 9 to 10
  // passes too.
  size_t dot = pa.rfind('.');
  ASSERT_EQ(pa.substr(0, dot), pb.substr(0, dot));
  EXPECT_EQ(std::stoull(pb.substr(dot + 1)), std::stoull(pa.substr(dot + 1)) + 1);
}

TEST_F(TempDir, ExistingFileUnderTheNameIsLeftAloneAndTheNextCounterUsed) {
  uint64_t next = next_file_counter() + 1;
  const std::string taken = dir + "/" + name("1700000000", next);
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // create runs.
  std::ofstream(taken) << "another writer's events";
  auto w = EventWriter::create(dir, env(1700000000));
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_EQ(w.value().file_path(), dir + "/" + name("1700000000", next + 1));
  EXPECT_EQ(read_file(taken), "another writer's events");
}

TEST_F(TempDir, NewFileHoldsOnlyTheVersionRecord) {
  auto w = EventWriter::create(dir, env(1700000000));
  ASSERT_TRUE(w.ok()) << w.error().display();
  // Reads the file while the writer is still open, so the version record must have reached the
  // file by the time create returns.
  auto records = payloads(read_file(*w.value().file_path()));
  ASSERT_EQ(records.size(), 1u);
  // wall_time, no step, file_version "brain.Event:2".
  EXPECT_EQ(records[0], bytes({0x09}) + le_double(1700000000.0) + bytes({0x1A, 0x0D}) + "brain.Event:2");
  tb::Event e = decoded(records[0]);
  ASSERT_EQ(e.what.index(), tb::Event::kFileVersion);
  EXPECT_EQ(std::get<tb::Event::kFileVersion>(e.what), "brain.Event:2");
}

TEST_F(TempDir, RealClockStampsTheVersionRecord) {
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  auto w = EventWriter::create(dir);
  ASSERT_TRUE(w.ok()) << w.error().display();
  auto records = payloads(read_file(*w.value().file_path()));
  ASSERT_EQ(records.size(), 1u);
  double wall = decoded(records[0]).wall_time;
  // The lower bound drops the nanoseconds of the earlier reading, so rounding in the double cannot
  // break it. The upper bound leaves a minute for a slow machine.
  EXPECT_GE(wall, static_cast<double>(before.tv_sec));
  EXPECT_LT(wall, static_cast<double>(before.tv_sec) + 60);
  std::string file = fs::path(*w.value().file_path()).filename();
  EXPECT_NE(file.find("." + std::to_string(::getpid()) + "."), std::string::npos) << file;
}

TEST_F(TempDir, CreatesEveryMissingLevel) {
  const std::string logdir = dir + "/a/b/c";
  auto w = EventWriter::create(logdir, env(1700000000));
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_TRUE(fs::is_directory(logdir));
  EXPECT_EQ(fs::path(*w.value().file_path()).parent_path(), logdir);
}

TEST_F(TempDir, TrailingSlashGivesOneSeparator) {
  uint64_t next = next_file_counter() + 1;
  auto w = EventWriter::create(dir + "/d/", env(1700000000));
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_EQ(w.value().file_path(), dir + "/d/" + name("1700000000", next));
}

TEST_F(TempDir, EmptyLogdirMeansTheWorkingDirectory) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  uint64_t next = next_file_counter() + 1;
  auto w = EventWriter::create("", env(1700000000));
  // Goes back before checking the result: a failed assertion returns at once and would leave later
  // tests running in a directory that TearDown removes.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(w.ok()) << w.error().display();
  // The path is the bare file name, without a leading "./" or "/".
  EXPECT_EQ(w.value().file_path(), name("1700000000", next));
  EXPECT_EQ(listing(dir), std::vector<std::string>{name("1700000000", next)});
}

TEST_F(TempDir, RegularFileIsMsgWithTheCanonicalPath) {
  const std::string file = dir + "/it's \"f\"";
  std::ofstream(file) << "x";
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link").c_str()), 0);
  // The temporary directory may itself be reached through a symlink, so the expected text starts
  // from its resolved path. realpath allocates the result, which is why it is freed below.
  char* real_dir = ::realpath(dir.c_str(), nullptr);
  ASSERT_NE(real_dir, nullptr);
  // The message quotes the path and puts a backslash before both kinds of quote mark. The link
  // must produce the same text as the file, since it resolves to it.
  const std::string want = "\"" + std::string(real_dir) + "/it\\'s \\\"f\\\"\" is not a directory";
  std::free(real_dir);
  for (const std::string& logdir : {file, dir + "/link"}) {
    auto w = EventWriter::create(logdir, env(1700000000));
    ASSERT_FALSE(w.ok());
    ASSERT_EQ(w.error().kind(), Error::Kind::Msg);
    EXPECT_EQ(w.error().display(), want);
  }
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"it's \"f\"", "link"}));
}

TEST_F(TempDir, CharacterDeviceFailsAtTheOpenWithEnotdir) {
  auto w = EventWriter::create("/dev/null", env(1700000000));
  ASSERT_FALSE(w.ok());
  ASSERT_EQ(w.error().kind(), Error::Kind::Io);
  // Unlike a regular file, a device does not give the Msg error; the failure is the system's own,
  // from using /dev/null as a directory in a path.
  EXPECT_EQ(w.error().io().code(), ENOTDIR);
  EXPECT_EQ(w.error().io().kind(), IoKind::NotADirectory);
}

TEST_F(TempDir, UnwritableParentIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: directory permissions are not enforced";
  const std::string ro = dir + "/ro";
  // Mode 0555 allows listing and entering but not creating entries, so making "sub" inside it
  // fails.
  ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
  auto w = EventWriter::create(ro + "/sub", env(1700000000));
  ASSERT_FALSE(w.ok());
  ASSERT_EQ(w.error().kind(), Error::Kind::Io);
  EXPECT_EQ(w.error().io().code(), EACCES);
}

// Failures before the counter is taken leave it unused.
TEST_F(TempDir, EarlyFailuresUseNoCounterValue) {
  std::ofstream(dir + "/file") << "x";
  struct Case {
    const char* name;
    std::string logdir;
    WriterEnv env;
    Error::Kind kind;
    std::string display;
  };
  WriterEnv before_1970 = env(1700000000);
  before_1970.clock = fixed_clock(-5, 0);
  WriterEnv no_host = env(1700000000);
  no_host.host_name = []() -> Result<std::string, IoError> { return IoError::os(EFAULT); };
  const std::vector<Case> cases{
      {"regular_file", dir + "/file", env(1700000000), Error::Kind::Msg, ""},
      {"below_a_regular_file", dir + "/file/sub", env(1700000000), Error::Kind::Io, ""},
      {"nul_in_path", dir + std::string("/a\0b", 4), env(1700000000), Error::Kind::Io,
       "file name contained an unexpected NUL byte"},
      {"clock_before_1970", dir, before_1970, Error::Kind::SystemTime, "second time provided was later than self"},
      {"host_name_fails", dir, no_host, Error::Kind::Io, ""},
  };
  for (const Case& c : cases) {
    uint64_t first = next_file_counter();
    auto w = EventWriter::create(c.logdir, c.env);
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.error().kind(), c.kind) << c.name;
    // An empty display means that the text is not checked for this case, only the kind of error.
    if (!c.display.empty()) {
      EXPECT_EQ(w.error().display(), c.display) << c.name;
    }
    // If the first sample was 5, this one must be 6; a create that had taken a value before
    // failing would make it 7.
    EXPECT_EQ(next_file_counter(), first + 1) << c.name;
  }
  // No failed attempt may leave an event file or a directory behind.
  EXPECT_EQ(listing(dir), std::vector<std::string>{"file"});
}

TEST_F(TempDir, FileSizeLimitMidRecordCutsBackToTheLastWholeRecord) {
  // The default action of SIGXFSZ ends the process; once it is ignored, a write past the limit
  // returns EFBIG instead.
  std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of death
  auto created = EventWriter::create(dir, env(1700000000));
  ASSERT_TRUE(created.ok()) << created.error().display();
  EventWriter& w = created.value();
  const std::string path = *w.file_path();
  const auto size0 = fs::file_size(path);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  // Lowers the soft limit and leaves the hard one alone, so the old value can be restored without
  // privileges. Twenty bytes hold the 12-byte header and 8 bytes of payload, while the 200-byte
  // tag makes the record far longer.
  limited.rlim_cur = size0 + 20;  // room for part of the next record only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto r = w.write_scalar(1, std::string(200, 't'), 1.0f);
  // Restored before any check of the result, because the limit applies to the whole process and
  // would otherwise also affect later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().io().code(), EFBIG);
  EXPECT_EQ(fs::file_size(path), size0);

  ASSERT_TRUE(w.write_scalar(2, "after", 2.0f).ok());
  auto records = payloads(read_file(path));
  // The version record from create and the record for step 2; the failed step 1 has left no trace.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(decoded(records[1]).step, 2);
}

}  // namespace
}  // namespace plotwick
