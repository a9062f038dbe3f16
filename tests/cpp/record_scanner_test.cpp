/*
 * Builds framed records by hand, damages their bytes, and checks what RecordScanner still reads.
 * Payload texts are framed and joined into one string, with the start of each record noted when a
 * test needs it. That string goes through a source that hands out small pieces, and next is called
 * until it reports End, sorting its outcomes into records and damages. The expected records are
 * the original payloads minus the ones a test destroyed. The last test stands apart and checks
 * only how a file version is read from text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/columns.h"
#include "core/crc32c.h"
#include "core/record.h"
#include "core/record_format.h"

namespace plotwick {
namespace {

// Lays out one record: the length, a masked checksum of the length bytes alone, the payload, then
// a masked checksum of the payload. The two checksums let a test break the header and the payload
// independently.
std::string frame(const std::string& payload) {
  std::string out(kHeaderSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  encode_fixed64(p, payload.size());
  // This checksum is taken over the bytes in the buffer, so the length has to be encoded first.
  encode_fixed32(p + kLengthSize, masked_crc(p, kLengthSize));
  // The append may move the string's storage, so p must not be used from here on.
  out += payload;
  uint8_t footer[4];
  encode_fixed32(footer, masked_crc(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  out.append(reinterpret_cast<const char*>(footer), 4);
  return out;
}

// Delivers at most `chunk` bytes per call, so that every record straddles reads.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t, IoError> read_some(uint8_t* out, size_t n) override {
    // pos_ never passes the end of data_, so the subtraction cannot wrap. With 20 bytes and a
    // chunk of 7 the calls return 7, 7, 6 and then 0, which marks the end.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

struct Scan {
  std::vector<std::string> records;
  std::vector<RecordScanner::Damage> damages;
  size_t capacity = 0;
};

Scan scan(const std::string& data, size_t chunk = 1 << 20) {
  RecordScanner scanner(std::make_unique<ChunkSource>(data, chunk));
  Scan out;
  // The callback can run for a payload whose checksum then fails, so the text waits here and is
  // stored only once the outcome is Record.
  std::string taken;
  for (;;) {
    RecordScanner::Damage d;
    auto got = scanner.next(
        [&](const uint8_t* p, size_t n, uint64_t) -> Status {
          taken.assign(reinterpret_cast<const char*>(p), n);
          return ok_status();
        },
        &d);
    EXPECT_TRUE(got.ok());
    // A failed expectation does not leave the function, so an error has to break the loop here as
    // well.
    if (!got.ok() || got.value() == RecordScanner::Outcome::End) break;
    if (got.value() == RecordScanner::Outcome::Record) out.records.push_back(taken);
    if (got.value() == RecordScanner::Outcome::Damage) out.damages.push_back(d);
  }
  out.capacity = scanner.buffer_capacity();
  return out;
}

std::vector<std::string> payloads(size_t n) {
  std::vector<std::string> out;
  // The 0 to 6 trailing x's vary the lengths, so record boundaries are not evenly spaced. Payload
  // 10 gets three of them and is 13 bytes long.
  for (size_t i = 0; i < n; ++i) out.push_back("payload " + std::to_string(i) + std::string(i % 7, 'x'));
  return out;
}

std::string join(const std::vector<std::string>& p, std::vector<size_t>* offsets = nullptr) {
  std::string out;
  for (const auto& s : p) {
    if (offsets) offsets->push_back(out.size());
    out += frame(s);
  }
  return out;
}

std::vector<std::string> without(std::vector<std::string> p, std::vector<size_t> lost) {
  // Erasing from the highest index down keeps the lower ones valid: for {2, 4}, 4 goes first and 2
  // still names the same payload. The indices must be distinct.
  std::sort(lost.rbegin(), lost.rend());
  for (size_t i : lost) p.erase(p.begin() + static_cast<long>(i));
  return p;
}

// A zeroed stretch would otherwise read as a run of valid empty records, since a length of 0 would
// match a stored checksum of 0.
TEST(RecordScanner, TwelveZeroBytesNeverMakeAHeaderThatHolds) {
  const uint8_t zeros[kLengthSize] = {};
  EXPECT_NE(masked_crc(zeros, kLengthSize), 0u);
}

TEST(RecordScanner, ReadsEveryRecordWhateverTheReadSize) {
  auto p = payloads(50);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    Scan s = scan(join(p), chunk);
    EXPECT_EQ(s.records, p) << chunk;
    EXPECT_TRUE(s.damages.empty());
  }
}

struct Case {
  const char* name;
  // Changes the file; returns the indices of the records it destroys.
  std::vector<size_t> (*damage)(std::string& data, const std::vector<size_t>& at);
  // Damage outcomes expected. It is 0 where the file merely ends inside a record, which is not
  // reported as damage.
  size_t damages;
};

const Case kCases[] = {
    {"length bit", [](std::string& d, const std::vector<size_t>& at) {
       // Flips a bit in the third length byte, turning 13 into 1048589. The header checksum fails,
       // so the next record cannot be found from this length.
       d[at[10] + 2] ^= 0x10;
       return std::vector<size_t>{10};
     }, 1},
    {"payload bit", [](std::string& d, const std::vector<size_t>& at) {
       d[at[10] + 14] ^= 0x01;
       return std::vector<size_t>{10};
     }, 1},
    {"bytes cut out", [](std::string& d, const std::vector<size_t>& at) {
       // Record 10 keeps its header and one payload byte. Its length still claims 13 bytes, which
       // now run into the remains of record 14, yet both must fall in a single damage.
       d.erase(at[10] + 13, at[14] + 3 - (at[10] + 13));
       return std::vector<size_t>{10, 11, 12, 13, 14};
     }, 1},
    {"zeros over records", [](std::string& d, const std::vector<size_t>& at) {
       // Record 25 loses the low bytes of its length but keeps its header checksum, so it is
       // destroyed too.
       std::fill(d.begin() + static_cast<long>(at[20] + 3), d.begin() + static_cast<long>(at[25] + 5), '\0');
       return std::vector<size_t>{20, 21, 22, 23, 24, 25};
     }, 1},
    {"zero tail", [](std::string& d, const std::vector<size_t>&) {
       d.append(size_t{1} << 20, '\0');
       return std::vector<size_t>{};
     }, 1},
    {"last record cut short", [](std::string& d, const std::vector<size_t>& at) {
       // Record 49 takes 26 bytes; 20 leave its header whole and 8 of its 10 payload bytes.
       d.resize(at[49] + 20);
       return std::vector<size_t>{49};
     }, 0},
    {"last header cut short", [](std::string& d, const std::vector<size_t>& at) {
       d.resize(at[49] + 3);
       return std::vector<size_t>{49};
     }, 0},
    {"hostile length that holds", [](std::string& d, const std::vector<size_t>&) {
       std::string h(kHeaderSize, '\0');
       auto* p = reinterpret_cast<uint8_t*>(h.data());
       // The checksum matches this huge length, so the header is accepted and the few bytes behind
       // it look like a record cut short.
       encode_fixed64(p, uint64_t{1} << 62);
       encode_fixed32(p + kLengthSize, masked_crc(p, kLengthSize));
       d += h + "a little";
       return std::vector<size_t>{};
     }, 0},
};

TEST(RecordScanner, EveryIntactRecordAfterDamageAndOneDamagePerRegion) {
  auto p = payloads(50);
  for (const Case& c : kCases) {
    // Five bytes are fewer than a header, while 65536 take in most of these files in one read.
    for (size_t chunk : {size_t{5}, size_t{1} << 16}) {
      std::vector<size_t> at;
      std::string data = join(p, &at);
      auto lost = c.damage(data, at);
      Scan s = scan(data, chunk);
      EXPECT_EQ(s.records, without(p, lost)) << c.name << " chunk " << chunk;
      EXPECT_EQ(s.damages.size(), c.damages) << c.name;
      // Memory follows the bytes that arrived, never a length field.
      EXPECT_LE(s.capacity, std::max<size_t>(2 * data.size(), 64 << 10)) << c.name;
    }
  }
}

TEST(RecordScanner, DamageSaysWhereAndWhy) {
  auto p = payloads(20);
  std::vector<size_t> at;
  std::string data = join(p, &at);
  data[at[5] + 1] ^= 1;
  data[at[12] + kHeaderSize + 1] ^= 1;
  Scan s = scan(data);
  ASSERT_EQ(s.damages.size(), 2u);
  // A damage covers a half-open range, from the start of the bad record to the start of the next
  // intact one.
  EXPECT_EQ(s.damages[0].offset, at[5]);
  EXPECT_EQ(s.damages[0].end, at[6]);
  EXPECT_EQ(s.damages[0].error.kind(), Error::Kind::LenCrcMismatch);
  EXPECT_EQ(s.damages[1].offset, at[12]);
  EXPECT_EQ(s.damages[1].end, at[13]);
  EXPECT_EQ(s.damages[1].error.kind(), Error::Kind::CrcMismatch);
}

TEST(RecordScanner, AnErrorOfTakeDamagesOnlyItsRecordAndWinsOverTheChecksum) {
  auto p = payloads(6);
  // Replaced before framing, so its checksums hold and only the callback's refusal can damage it.
  p[2] = "bad";
  std::vector<size_t> at;
  std::string data = join(p, &at);
  data[at[4] + kHeaderSize] ^= 1;  // payload of record 4: checksum fails too
  RecordScanner scanner(std::make_unique<ChunkSource>(data, 3));
  std::vector<std::string> seen;
  std::vector<std::string> texts;
  for (;;) {
    RecordScanner::Damage d;
    std::string taken;
    auto got = scanner.next(
        [&](const uint8_t* q, size_t n, uint64_t) -> Status {
          taken.assign(reinterpret_cast<const char*>(q), n);
          if (taken == "bad" || taken[0] != 'p') return Error(Error::msg("refused " + taken.substr(0, 3)));
          return ok_status();
        },
        &d);
    ASSERT_TRUE(got.ok());
    if (got.value() == RecordScanner::Outcome::End) break;
    if (got.value() == RecordScanner::Outcome::Record) seen.push_back(taken);
    if (got.value() == RecordScanner::Outcome::Damage) texts.push_back(d.error.display());
  }
  EXPECT_EQ(seen, without(p, {2, 4}));
  EXPECT_EQ(texts, (std::vector<std::string>{"refused bad", "refused qay"}));
}

TEST(FileVersion, ParsedAsTensorBoardParsesIt) {
  EXPECT_EQ(parse_file_version("brain.Event:2"), 2.0);
  EXPECT_EQ(parse_file_version("brain.Event:1"), 1.0);
  EXPECT_EQ(parse_file_version("brain.Event: 2.5 "), 2.5);
  // The last prefix in the text wins, so the number after the first one is ignored.
  EXPECT_EQ(parse_file_version("x brain.Event:1 brain.Event:3"), 3.0);
  EXPECT_EQ(parse_file_version("brain.Event:x"), -1.0);
  EXPECT_EQ(parse_file_version("brain.Event:"), -1.0);
  EXPECT_EQ(parse_file_version("2"), 2.0);  // no prefix: the whole text
}

}  // namespace
}  // namespace plotwick
