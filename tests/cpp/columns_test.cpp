// read_columns over damaged and mutated event files: whatever the bytes, every
// kind gives consistent columns or damage reports (run under ASan and UBSan
// by `make test-asan`), and the intact records of a file read from memory
// and from disk give the same columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/endian.h"
#include "core/columns.h"
#include "core/crc32c.h"
#include "core/record.h"

namespace plotwick {
namespace {

const std::filesystem::path kSourceRoot = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files that hold every kind in every form we read: TensorFlow 2's tensors
// and the older summary forms (the fuzzer's seed, itself not intact).
std::vector<std::string> bases() {
  std::vector<std::string> out;
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSourceRoot / "tests/tb/data/tf2")) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) out.push_back(slurp(p));
  out.push_back(slurp(kSourceRoot / "fuzz/seeds/reader/all_kinds"));
  return out;
}

constexpr ColumnKind kKinds[] = {ColumnKind::Scalars, ColumnKind::Histograms, ColumnKind::Images,
                                 ColumnKind::Audio,   ColumnKind::Text,       ColumnKind::Tensors,
                                 ColumnKind::PluginData, ColumnKind::Inventory, ColumnKind::PrCurves};

void check_consistent(const ColumnSet& c, ColumnKind kind) {
  const size_t rows = c.step.size();
  ASSERT_EQ(c.run.size(), rows);
  ASSERT_EQ(c.tag.size(), rows);
  ASSERT_EQ(c.wall_time.size(), rows);
  ASSERT_EQ(c.nums.size(), kind_nums(kind));
  for (const auto& col : c.nums) ASSERT_EQ(col.size(), rows);
  // Codes in the narrowest width pandas keeps for their categories, every
  // category with rows.
  auto width = [](size_t categories) -> size_t { return categories < 127 ? 1 : categories < 32767 ? 2 : 4; };
  ASSERT_EQ(c.run.width(), width(c.runs.size()));
  ASSERT_EQ(c.tag.width(), width(c.tags.size()));
  std::vector<uint8_t> run_seen(c.runs.size()), tag_seen(c.tags.size());
  for (size_t i = 0; i < rows; ++i) {
    ASSERT_LT(c.tag[i], c.tags.size());
    ASSERT_LT(c.run[i], c.runs.size());
    run_seen[c.run[i]] = tag_seen[c.tag[i]] = 1;
  }
  ASSERT_EQ(std::count(run_seen.begin(), run_seen.end(), 0), 0);
  ASSERT_EQ(std::count(tag_seen.begin(), tag_seen.end(), 0), 0);
  if (kind == ColumnKind::Scalars || kind == ColumnKind::Inventory) {
    ASSERT_TRUE(c.item_start.empty());
    return;
  }
  ASSERT_EQ(c.item_start.size(), rows + 1);
  ASSERT_EQ(c.item_start.front(), 0u);
  ASSERT_EQ(c.item_start.back() + 1, c.item_offsets.size());
  ASSERT_TRUE(std::is_sorted(c.item_start.begin(), c.item_start.end()));
  ASSERT_EQ(c.item_offsets.front(), 0u);
  ASSERT_TRUE(std::is_sorted(c.item_offsets.begin(), c.item_offsets.end()));
  ASSERT_EQ(c.item_offsets.back(), c.bytes.size());
}

uint64_t next_random(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// `base` damaged the m-th way: flipped bytes, a cut, a piece copied
// elsewhere or zeros over a stretch.
std::string mutated(const std::string& base, int m, uint64_t& seed) {
  std::string data = base;
  switch (m % 4) {
    case 0:  // a few flipped bytes
      for (int k = 0; k < 1 + m % 5; ++k) data[next_random(seed) % data.size()] ^= static_cast<char>(1 + m);
      break;
    case 1:  // a cut
      data.resize(next_random(seed) % data.size());
      break;
    case 2: {  // a piece moved elsewhere
      size_t a = next_random(seed) % data.size(), n = next_random(seed) % 64;
      std::string piece = data.substr(a, n);
      data.insert(next_random(seed) % data.size(), piece);
      break;
    }
    default:  // zeros over a stretch
      std::fill_n(data.begin() + static_cast<long>(next_random(seed) % data.size() / 2),
                  std::min<size_t>(data.size() / 2, 1 + next_random(seed) % 300), '\0');
  }
  return data;
}

TEST(ReadColumns, MutatedFilesGiveConsistentColumnsForEveryKind) {
  uint64_t seed = 0x9E3779B97F4A7C15u;
  const std::vector<std::string> all = bases();
  const std::string& intact = all[0];
  for (const std::string& base : all) {
    ASSERT_FALSE(base.empty());
    for (int m = 0; m < 60; ++m) {
      std::string data = mutated(base, m, seed);
      std::vector<FileInput> files(2);
      files[0].data = reinterpret_cast<const uint8_t*>(data.data());
      files[0].size = data.size();
      files[1].data = reinterpret_cast<const uint8_t*>(intact.data());
      files[1].size = intact.size();
      files[1].run = 1;
      for (ColumnKind kind : kKinds) {
        for (bool stop : {false, true}) {
          ReadOptions o;
          o.kind = kind;
          o.stop_at_damage = stop;
          o.threads = 2;
          std::vector<FileReport> reports;
          ColumnSet c = read_columns(files, o, &reports);
          check_consistent(c, kind);
          ASSERT_EQ(reports.size(), 2u);
          EXPECT_EQ(reports[1].damages, 0u);
          EXPECT_FALSE(reports[0].io_error.has_value());
          if (reports[0].damages > 0) {
            EXPECT_FALSE(reports[0].first_damage_text.empty());
          }
        }
      }
    }
  }
}

// Equal bytes (NaNs included).
template <class C>
bool same_bytes(const C& a, const C& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

void expect_same_read(const ColumnSet& a, const FileReport& ra, const ColumnSet& b, const FileReport& rb,
                      const std::string& what) {
  EXPECT_EQ(ra.records, rb.records) << what;
  EXPECT_EQ(ra.damages, rb.damages) << what;
  EXPECT_EQ(ra.first_damage_offset, rb.first_damage_offset) << what;
  EXPECT_EQ(ra.first_damage_text, rb.first_damage_text) << what;
  EXPECT_EQ(ra.io_error.has_value(), rb.io_error.has_value()) << what;
  EXPECT_EQ(ra.resume_at, rb.resume_at) << what;
  EXPECT_TRUE(a.run == b.run && a.tag == b.tag && a.runs == b.runs && a.tags == b.tags) << what;
  EXPECT_TRUE(same_bytes(a.step, b.step) && same_bytes(a.wall_time, b.wall_time)) << what;
  ASSERT_EQ(a.nums.size(), b.nums.size());
  for (size_t c = 0; c < a.nums.size(); ++c) EXPECT_TRUE(same_bytes(a.nums[c], b.nums[c])) << what;
  EXPECT_TRUE(same_bytes(a.item_start, b.item_start) && same_bytes(a.item_offsets, b.item_offsets) &&
              same_bytes(a.bytes, b.bytes))
      << what;
  ASSERT_EQ(a.plugins.size(), b.plugins.size()) << what;
  for (size_t i = 0; i < a.plugins.size(); ++i) {
    EXPECT_TRUE(a.plugins[i].run == b.plugins[i].run && a.plugins[i].tag == b.plugins[i].tag &&
                a.plugins[i].plugin == b.plugins[i].plugin)
        << what;
  }
}

// A read of `kind`; flags bit 0: stop at the first damage, bit 1: purge.
ReadOptions options_for(ColumnKind kind, int flags) {
  ReadOptions o;
  o.kind = kind;
  o.stop_at_damage = flags & 1;
  o.purge = flags & 2;
  return o;
}

// Appends protobuf field `key` holding `bytes`.
void put_field(std::string& out, char key, const std::string& bytes) {
  out.push_back(key);
  for (uint64_t n = bytes.size();; n >>= 7) {
    out.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
    if (n < 0x80) break;
  }
  out.append(bytes);
}

// A scalar event (value 1.0); `extra` goes into a field no reader knows.
std::string scalar_event(int64_t step, const std::string& tag, const std::string& extra = "") {
  std::string value, summary, e;
  put_field(value, '\x0a', tag);
  value.push_back('\x15');
  value.append("\0\0\x80\x3f", 4);
  put_field(summary, '\x0a', value);
  e.push_back('\x10');
  e.push_back(static_cast<char>(step));
  put_field(e, '\x2a', summary);
  if (!extra.empty()) put_field(e, '\x7a', extra);
  return e;
}

// A one-float tensor event, its value's metadata naming `plugin` (none
// when empty).
std::string tensor_event(int64_t step, const std::string& tag, const std::string& plugin) {
  std::string tensor("\x08\x01\x2a\x04\0\0\0\x40", 8);  // dtype DT_FLOAT, float_val [2.0]
  std::string value, summary, e;
  put_field(value, '\x0a', tag);
  if (!plugin.empty()) {
    std::string plugin_data, metadata;
    put_field(plugin_data, '\x0a', plugin);
    put_field(metadata, '\x0a', plugin_data);
    put_field(value, '\x4a', metadata);
  }
  put_field(value, '\x42', tensor);
  put_field(summary, '\x0a', value);
  e.push_back('\x10');
  e.push_back(static_cast<char>(step));
  put_field(e, '\x2a', summary);
  return e;
}

// A file cut into parts, each parsed on its own thread and joined, gives
// exactly what one parse of the whole file gives: rows, tags' plugins,
// purges across the cuts (a file holding a restart), damage reports. Cuts
// fall everywhere: inside records, in damaged regions, and inside a record
// whose payload holds intact records of its own.
TEST(ReadColumns, FileReadInPartsGivesWhatOneParseGives) {
  uint64_t seed = 0x2545F4914F6CDD1Du;
  std::vector<std::string> files;
  std::string nested;
  for (int i = 0; i < 3; ++i) nested += framed_record(scalar_event(40 + i, "inner"));
  files.push_back(framed_record(scalar_event(1, "a")) + framed_record(scalar_event(2, "outer", nested)) +
                  framed_record(scalar_event(3, "a")) + framed_record(scalar_event(2, "a")));
  // No file version: a summary event whose step repeats or goes back purges.
  // The tensor tag names its plugin only halfway through.
  std::string steps;
  for (int i = 0; i < 48; ++i) {
    steps += framed_record(scalar_event(i / 3 - (i % 7 == 6 ? 4 : 0) + 5, i % 2 ? "a" : "b"));
    steps += framed_record(tensor_event(i / 2 + 5, "t", i < 24 ? "" : "scalars"));
  }
  files.push_back(steps);
  for (const std::string& base : bases()) {
    files.push_back(base);
    files.push_back(base + base);  // a restart: its steps go back
    for (int m = 0; m < 4; ++m) files.push_back(mutated(base + base, m, seed));
  }
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string& data = files[f];
    std::vector<FileInput> input(1);
    input[0].data = reinterpret_cast<const uint8_t*>(data.data());
    input[0].size = data.size();
    for (ColumnKind kind : kKinds) {
      for (int flags = 0; flags < 4; ++flags) {
        ReadOptions o = options_for(kind, flags);
        std::vector<FileReport> whole_report, parts_report;
        const ColumnSet whole = read_columns(input, o, &whole_report);
        for (unsigned threads : {2u, 5u, 32u}) {
          o.threads = threads;
          o.min_part = 1;
          const ColumnSet parts = read_columns(input, o, &parts_report);
          expect_same_read(whole, whole_report[0], parts, parts_report[0],
                           "file " + std::to_string(f) + " kind " + std::to_string(static_cast<int>(kind)) +
                               " flags " + std::to_string(flags) + " threads " + std::to_string(threads));
        }
      }
    }
  }
}

// A read of many files parsed and placed a batch of whole runs at a time
// gives exactly what one batch of all files gives: the batches' cuts move
// with the runs (one run's files far apart), codes widen as runs and tags
// pass 127 on the way, purges and damage stay within their runs.
TEST(ReadColumns, ReadInBatchesGivesWhatOneBatchGives) {
  uint64_t seed = 0x94D049BB133111EBu;
  const std::vector<std::string> all = bases();
  std::vector<std::string> data;
  std::vector<FileInput> input;
  for (int i = 0; i < 300; ++i) {
    const std::string& base = all[static_cast<size_t>(i / 10) % all.size()];
    std::string d;
    if (i % 10 == 0) {
      d = mutated(base + base, i / 10, seed);
    } else if (i % 10 == 5) {
      d = base;
    } else {
      // Some files' last step goes back: a purge within the run.
      const std::string tag = std::to_string(i % 200);
      for (int k = 0; k < 4; ++k) d += framed_record(scalar_event(k == 3 && i % 3 == 0 ? 1 : k, tag));
    }
    data.push_back(std::move(d));
    FileInput f;
    f.run = static_cast<uint32_t>(i == 100 ? 7 : i / 2);  // run 7: files 14, 15 and 100
    input.push_back(f);
  }
  for (size_t i = 0; i < data.size(); ++i) {
    input[i].data = reinterpret_cast<const uint8_t*>(data[i].data());
    input[i].size = data[i].size();
  }
  for (ColumnKind kind : kKinds) {
    for (int flags = 0; flags < 4; ++flags) {
      ReadOptions o = options_for(kind, flags);
      o.batch_files = input.size();
      std::vector<FileReport> one_report, batches_report;
      const ColumnSet one = read_columns(input, o, &one_report);
      for (unsigned threads : {1u, 2u}) {
        for (size_t batch : {size_t{1}, size_t{7}}) {
          o.threads = threads;
          o.batch_files = batch;
          const ColumnSet batches = read_columns(input, o, &batches_report);
          const std::string what = "kind " + std::to_string(static_cast<int>(kind)) + " flags " +
                                   std::to_string(flags) + " threads " + std::to_string(threads) + " batch " +
                                   std::to_string(batch);
          check_consistent(batches, kind);
          ASSERT_EQ(batches_report.size(), one_report.size());
          for (size_t f = 0; f < input.size(); ++f) {
            expect_same_read(one, one_report[f], batches, batches_report[f], what + " file " + std::to_string(f));
          }
          if (kind == ColumnKind::Scalars) {
            EXPECT_GT(batches.runs.size(), 127u) << what;
            EXPECT_GT(batches.tags.size(), 127u) << what;
          }
        }
      }
    }
  }
}

TEST(Codes, WidenKeepingTheCodesSet) {
  Codes c;
  c.resize(300, 300);  // one byte a code until widened
  for (size_t i = 0; i < 300; ++i) c.set(i, static_cast<uint32_t>(i % 126));
  c.widen_for(127);
  ASSERT_EQ(c.width(), 2u);
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(c[i], i % 126) << i;
  for (size_t i = 0; i < 300; ++i) c.set(i, static_cast<uint32_t>(32766 - i));
  c.widen_for(32767);
  ASSERT_EQ(c.width(), 4u);
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(c[i], 32766 - i) << i;
  c.widen_for(5);  // never narrower
  EXPECT_EQ(c.width(), 4u);
}

TEST(ReadColumns, NoFilesGiveNoRowsOnAnyNumberOfThreads) {
  for (unsigned threads : {1u, 2u}) {
    ReadOptions o;
    o.threads = threads;
    std::vector<FileReport> reports;
    EXPECT_EQ(read_columns({}, o, &reports).step.size(), 0u);
    EXPECT_TRUE(reports.empty());
  }
}

TEST(ReadColumns, FileAndMemoryGiveTheSameColumns) {
  auto path = kSourceRoot / "tests/tb/data/tf2/summaries";
  std::filesystem::path file = std::filesystem::directory_iterator(path)->path();
  std::string data = slurp(file);
  for (ColumnKind kind : kKinds) {
    std::vector<FileInput> from_disk(1), from_memory(1);
    from_disk[0].path = file.string();
    from_memory[0].data = reinterpret_cast<const uint8_t*>(data.data());
    from_memory[0].size = data.size();
    ReadOptions o;
    o.kind = kind;
    std::vector<FileReport> r1, r2;
    ColumnSet a = read_columns(from_disk, o, &r1), b = read_columns(from_memory, o, &r2);
    EXPECT_EQ(a.step, b.step);
    EXPECT_EQ(a.tag, b.tag);
    EXPECT_EQ(a.tags, b.tags);
    // Every tag of the result has rows (codes written, not left at zero).
    std::vector<size_t> rows_of_tag(a.tags.size());
    for (size_t i = 0; i < a.tag.size(); ++i) ++rows_of_tag.at(a.tag[i]);
    for (uint32_t t = 0; t < a.tags.size(); ++t) EXPECT_NE(rows_of_tag[t], 0u) << t;
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.nums.size(), b.nums.size());
    EXPECT_GT(r1[0].records, 0u);
    EXPECT_EQ(r1[0].records, r2[0].records);
  }
}

TEST(ReadColumns, MissingFileIsAnIoErrorOfThatFileOnly) {
  std::vector<FileInput> files(2);
  files[0].path = (kSourceRoot / "no/such/file").string();
  std::string data = slurp(kSourceRoot / "fuzz/seeds/reader/all_kinds");
  files[1].data = reinterpret_cast<const uint8_t*>(data.data());
  files[1].size = data.size();
  std::vector<FileReport> reports;
  ColumnSet c = read_columns(files, ReadOptions{}, &reports);
  ASSERT_TRUE(reports[0].io_error.has_value());
  EXPECT_EQ(reports[0].io_error->kind(), IoKind::NotFound);
  EXPECT_FALSE(reports[1].io_error.has_value());
  EXPECT_GT(reports[1].records, 0u);
}

// A row as a follower sees it: tag name, step, wall time and its numbers.
struct Row {
  std::string tag;
  int64_t step;
  double wall_time;
  std::vector<double> nums;
  bool operator==(const Row& o) const {
    if (tag != o.tag || step != o.step || wall_time != o.wall_time || nums.size() != o.nums.size()) return false;
    for (size_t i = 0; i < nums.size(); ++i) {
      if (!(nums[i] == o.nums[i] || (nums[i] != nums[i] && o.nums[i] != o.nums[i]))) return false;
    }
    return true;
  }
};

std::vector<Row> rows_of(const ColumnSet& c) {
  std::vector<Row> out;
  for (size_t i = 0; i < c.step.size(); ++i) {
    Row r{c.tags[c.tag[i]], c.step[i], c.wall_time[i], {}};
    for (const auto& col : c.nums) r.nums.push_back(col[i]);
    out.push_back(r);
  }
  return out;
}

ColumnSet read_follow(const std::string& data, size_t visible, uint64_t offset, ColumnKind kind,
                      const std::vector<KnownPlugin>* known, FileReport* report) {
  std::vector<FileInput> files(1);
  files[0].data = reinterpret_cast<const uint8_t*>(data.data());
  files[0].size = visible;
  files[0].offset = offset;
  ReadOptions o;
  o.kind = kind;
  o.purge = false;
  o.follow = true;
  o.known = known;
  std::vector<FileReport> reports;
  ColumnSet c = read_columns(files, o, &reports);
  *report = reports[0];
  return c;
}

// A file read in two pieces (the first cut anywhere, the second from where
// the first said to go on, knowing its tags' plugins) gives the rows of one
// read of the whole file, none twice: TensorFlow 2's tags name their plugin
// only in their first record.
TEST(ReadColumns, FollowingFromTheResumeOffsetGivesEveryRowOnce) {
  const std::vector<std::string> all = bases();
  for (size_t b = 0; b + 1 < all.size(); ++b) {  // the intact files
    const std::string& data = all[b];
    for (ColumnKind kind : kKinds) {
      FileReport whole_report;
      const std::vector<Row> whole = rows_of(read_follow(data, data.size(), 0, kind, nullptr, &whole_report));
      for (size_t cut : {size_t{1}, size_t{11}, size_t{12}, data.size() / 3, data.size() / 2, data.size() - 1}) {
        if (cut >= data.size()) continue;
        FileReport first_report, second_report;
        ColumnSet first = read_follow(data, cut, 0, kind, nullptr, &first_report);
        ASSERT_LE(first_report.resume_at, cut);
        EXPECT_EQ(first_report.damages, 0u) << "a cut end is not damage";
        ColumnSet second = read_follow(data, data.size(), first_report.resume_at, kind, &first.learned, &second_report);
        EXPECT_EQ(second_report.resume_at, data.size());
        std::vector<Row> got = rows_of(first);
        for (const Row& r : rows_of(second)) got.push_back(r);
        EXPECT_EQ(got, whole) << "file " << b << " kind " << static_cast<int>(kind) << " cut " << cut;
      }
    }
  }
}

// Following, a damaged region counts once something intact follows it, and
// the resume offset stays before it until then.
TEST(ReadColumns, FollowingHoldsBackDamageAtTheEnd) {
  const std::string intact = bases()[0];
  const std::string garbage(40, '\x5a');
  const std::string grown = intact + garbage + intact;
  FileReport r1, r2;
  (void)read_follow(grown, intact.size() + garbage.size(), 0, ColumnKind::Tensors, nullptr, &r1);
  EXPECT_EQ(r1.damages, 0u);
  EXPECT_EQ(r1.resume_at, intact.size());
  (void)read_follow(grown, grown.size(), r1.resume_at, ColumnKind::Tensors, nullptr, &r2);
  EXPECT_EQ(r2.damages, 1u);
  EXPECT_EQ(r2.first_damage_offset, intact.size());
  EXPECT_EQ(r2.resume_at, grown.size());
}

// The legacy view reads scalars only from simple_value: TensorFlow 2's
// tensor scalars are none of them.
TEST(ReadColumns, LegacyFormsTakeNoTensors) {
  const std::vector<std::string> all = bases();
  for (ColumnKind kind : {ColumnKind::Scalars, ColumnKind::Histograms, ColumnKind::Images, ColumnKind::Audio}) {
    size_t modern = 0, legacy = 0;
    for (size_t b = 0; b + 1 < all.size(); ++b) {
      std::vector<FileInput> files(1);
      files[0].data = reinterpret_cast<const uint8_t*>(all[b].data());
      files[0].size = all[b].size();
      ReadOptions o;
      o.kind = kind;
      std::vector<FileReport> reports;
      modern += read_columns(files, o, &reports).step.size();
      o.legacy_forms = true;
      legacy += read_columns(files, o, &reports).step.size();
    }
    EXPECT_GT(modern, 0u) << static_cast<int>(kind);
    EXPECT_EQ(legacy, 0u) << static_cast<int>(kind);
  }
}

// The smallest scalar records (no wall time, no step, an empty tag: 27
// bytes each) packed into one buffer: every one is read, as many rows as
// records, however many fit in the scanner's buffer at once.
TEST(ReadColumns, SmallestScalarRecordsAllBecomeRows) {
  const std::string payload("\x2a\x09\x0a\x07\x0a\x00\x15\x00\x00\x80\x3f", 11);  // simple_value 1.0
  std::string file;
  for (int i = 0; i < 200000; ++i) {
    uint8_t header[12], footer[4];
    encode_fixed64(header, payload.size());
    encode_fixed32(header + 8, masked_crc(header, 8));
    encode_fixed32(footer, masked_crc(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    file.append(reinterpret_cast<const char*>(header), 12).append(payload).append(reinterpret_cast<const char*>(footer), 4);
  }
  ASSERT_EQ(file.size(), 200000u * 27);
  std::vector<FileInput> files(1);
  files[0].data = reinterpret_cast<const uint8_t*>(file.data());
  files[0].size = file.size();
  std::vector<FileReport> reports;
  const ColumnSet c = read_columns(files, ReadOptions{}, &reports);
  EXPECT_EQ(reports[0].records, 200000u);
  EXPECT_EQ(reports[0].damages, 0u);
  ASSERT_EQ(c.step.size(), 200000u);
  ASSERT_EQ(c.tags, std::vector<std::string>{""});
  for (double v : c.nums[0]) ASSERT_EQ(v, 1.0);
}

}  // namespace
}  // namespace plotwick
