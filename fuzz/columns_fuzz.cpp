// Fuzzes the directory reader (read_columns) for every kind, over one to
// three files of one run or two, with and without purges.
//
// Input: byte 0 configures the read (bits 0-2: kind, plus 8 when bits 4-5 of
// byte 1 are both set; bit 3: purge; bit 4: stop at the first damage; bit 5:
// 2 + (bits 6-7 of byte 1) threads, files cut into parts of any size and
// read a batch at a time; bit 6: raw bytes; bit 7: the legacy
// EventAccumulator's forms and purge rule), byte 1 the number of files (1 + (byte & 15) %
// 3; bit 4: the files after the first another run). Raw: the rest is cut into that many files
// as they are, for the record scanner. Otherwise the rest is a list of
// records, each [file byte][length: 2 bytes little-endian][payload], framed
// with intact checksums, so that mutated payloads reach the per-kind code.
//
// Besides "no crash, no leak, no undefined behaviour": every column has one
// entry per row, item offsets run in order within the bytes, and every code
// names a category. A read on several threads, its files cut into parts and
// each run a batch of its own, gives exactly what a read on one thread gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/columns.h"
#include "core/record.h"

namespace {

using namespace plotwick;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "columns_fuzz invariant broken: %s\n", what);
  std::abort();
}

void check(const ColumnSet& c, ColumnKind kind, size_t files, const std::vector<FileReport>& reports) {
  const size_t rows = c.step.size();
  if (c.run.size() != rows || c.tag.size() != rows || c.wall_time.size() != rows) fail("columns differ in length");
  if (c.nums.size() != kind_nums(kind)) fail("wrong number of number columns");
  for (const auto& col : c.nums) {
    if (col.size() != rows) fail("a number column differs in length");
  }
  for (size_t i = 0; i < rows; ++i) {
    if (c.run[i] >= c.runs.size()) fail("run code out of range");
    if (c.tag[i] >= c.tags.size()) fail("tag code out of range");
  }
  if (!kind_has_items(kind)) {
    if (!c.item_start.empty() || !c.item_offsets.empty() || !c.bytes.empty()) fail("items for a kind without items");
  } else if (rows > 0 || !c.item_start.empty()) {
    if (c.item_start.size() != rows + 1) fail("item_start is not rows + 1 long");
    if (c.item_start[0] != 0 || c.item_start[rows] + 1 != c.item_offsets.size()) {
      fail("item_start does not span the items");
    }
    for (size_t i = 0; i < rows; ++i) {
      if (c.item_start[i] > c.item_start[i + 1]) fail("item_start goes back");
    }
    if (c.item_offsets[0] != 0) fail("item_offsets does not start at 0");
    for (size_t j = 1; j < c.item_offsets.size(); ++j) {
      if (c.item_offsets[j] < c.item_offsets[j - 1]) fail("item_offsets goes back");
    }
    if (c.item_offsets.back() != c.bytes.size()) fail("items do not end at the end of the bytes");
  }
  if (reports.size() != files) fail("one report per file");
  for (const auto& r : reports) {
    if (r.damages > 0 && r.first_damage_text.empty()) fail("a damage without a text");
  }
}

template <class C>
bool same_bytes(const C& a, const C& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

void check_same(const ColumnSet& a, const std::vector<FileReport>& ra, const ColumnSet& b,
                const std::vector<FileReport>& rb) {
  if (!(a.run == b.run && a.tag == b.tag && a.runs == b.runs && a.tags == b.tags)) fail("parts: codes differ");
  if (!same_bytes(a.step, b.step) || !same_bytes(a.wall_time, b.wall_time)) fail("parts: rows differ");
  for (size_t c = 0; c < a.nums.size(); ++c) {
    if (!same_bytes(a.nums[c], b.nums[c])) fail("parts: numbers differ");
  }
  if (!same_bytes(a.item_start, b.item_start) || !same_bytes(a.item_offsets, b.item_offsets) ||
      !same_bytes(a.bytes, b.bytes)) {
    fail("parts: items differ");
  }
  if (a.plugins.size() != b.plugins.size()) fail("parts: plugins differ");
  for (size_t i = 0; i < a.plugins.size(); ++i) {
    if (a.plugins[i].run != b.plugins[i].run || a.plugins[i].tag != b.plugins[i].tag ||
        a.plugins[i].plugin != b.plugins[i].plugin) {
      fail("parts: plugins differ");
    }
  }
  for (size_t f = 0; f < ra.size(); ++f) {
    if (ra[f].records != rb[f].records || ra[f].damages != rb[f].damages ||
        ra[f].first_damage_offset != rb[f].first_damage_offset ||
        ra[f].first_damage_text != rb[f].first_damage_text || ra[f].resume_at != rb[f].resume_at) {
      fail("parts: reports differ");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t cfg = data[0];
  const auto kind = static_cast<ColumnKind>((cfg & 7) == 0 && (data[1] & 0x30) == 0x30 ? 8 : cfg & 7);
  static_assert(static_cast<int>(ColumnKind::PrCurves) == 8, "the kinds this input can name");
  const size_t nfiles = 1 + (data[1] & 15) % 3;
  const unsigned more_threads = data[1] >> 6;
  const bool two_runs = (data[1] & 0x10) != 0;
  data += 2;
  size -= 2;

  std::vector<std::string> bytes(nfiles);
  if (cfg & 0x40) {
    const size_t part = size / nfiles;
    for (size_t f = 0; f < nfiles; ++f) {
      const size_t len = f + 1 == nfiles ? size - part * f : part;
      bytes[f].assign(reinterpret_cast<const char*>(data) + part * f, len);
    }
  } else {
    size_t at = 0;
    while (size - at >= 3) {
      const size_t f = data[at] % nfiles;
      const size_t len = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
      bytes[f] += framed_record(std::string_view(reinterpret_cast<const char*>(data) + at + 3, len));
      at += 3 + len;
    }
  }

  std::vector<FileInput> files(nfiles);
  for (size_t f = 0; f < nfiles; ++f) {
    files[f].data = reinterpret_cast<const uint8_t*>(bytes[f].data());
    files[f].size = bytes[f].size();
    // One run, where purges work across its files; or the first file a run
    // of its own and the rest another, which a read in batches cuts apart.
    files[f].run = two_runs && f > 0 ? 8 : 7;
  }
  ReadOptions options;
  options.kind = kind;
  options.purge = (cfg & 0x08) != 0;
  options.stop_at_damage = (cfg & 0x10) != 0;
  options.legacy_forms = (cfg & 0x80) != 0;
  options.purge_at_first_start = options.legacy_forms;
  std::vector<FileReport> reports;
  ColumnSet c = read_columns(files, options, &reports);
  check(c, kind, nfiles, reports);
  if (cfg & 0x20) {
    options.threads = 2 + more_threads;
    options.min_part = 1;
    options.batch_files = 1;
    std::vector<FileReport> part_reports;
    ColumnSet parts = read_columns(files, options, &part_reports);
    check_same(c, reports, parts, part_reports);
  }
  return 0;
}
