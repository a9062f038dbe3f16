// Fuzzes read_columns as a follower uses it: a file seen first in part, then
// read on from the offset the first read reported, with the plugins it
// learned, and read once more whole in the legacy view.
//
// Input: byte 0 picks the kind (mod 8), bytes 1-2 where the file is cut
// (little-endian, mod its size + 1), the rest is the file.
//
// Always: the columns are consistent, the resume offset lies between where
// a read started and what it saw, and a record is never read twice. When the
// whole file reads without damage and the kind keeps every tag (tensors,
// plugin data, inventory: no plugin to learn late), the two reads together
// give exactly the rows of one read of the whole file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/columns.h"

namespace {

using namespace plotwick;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "follow_fuzz invariant broken: %s\n", what);
  std::abort();
}

void check_consistent(const ColumnSet& c, ColumnKind kind) {
  const size_t rows = c.step.size();
  if (c.run.size() != rows || c.tag.size() != rows || c.wall_time.size() != rows) fail("column lengths differ");
  if (c.nums.size() != kind_nums(kind)) fail("number of num columns");
  for (const auto& col : c.nums) {
    if (col.size() != rows) fail("num column length");
  }
  for (size_t i = 0; i < rows; ++i) {
    if (c.tag[i] >= c.tags.size()) fail("tag code out of range");
  }
  if (kind == ColumnKind::Scalars || kind == ColumnKind::Inventory) return;
  if (c.item_start.size() != rows + 1 || c.item_start.back() + 1 != c.item_offsets.size()) fail("item starts");
  if (c.item_offsets.front() != 0 || c.item_offsets.back() != c.bytes.size()) fail("item offsets");
}

struct Read {
  ColumnSet columns;
  FileReport report;
};

Read read(const uint8_t* data, size_t visible, uint64_t offset, ColumnKind kind, bool follow, bool legacy,
          const std::vector<KnownPlugin>* known) {
  std::vector<FileInput> files(1);
  files[0].data = data;
  files[0].size = visible;
  files[0].offset = offset;
  ReadOptions o;
  o.kind = kind;
  o.purge = false;
  o.follow = follow;
  o.legacy_forms = legacy;
  o.known = known;
  std::vector<FileReport> reports;
  Read r{read_columns(files, o, &reports), {}};
  r.report = reports[0];
  check_consistent(r.columns, kind);
  if (r.report.resume_at < offset || r.report.resume_at > std::max<uint64_t>(visible, offset)) {
    fail("resume offset outside what the read saw");
  }
  return r;
}

// Rows as comparable strings: tag, step, wall time, numbers and items.
std::vector<std::string> rows_of(const ColumnSet& c) {
  std::vector<std::string> out;
  for (size_t i = 0; i < c.step.size(); ++i) {
    std::string r = c.tags[c.tag[i]];
    r.append(reinterpret_cast<const char*>(&c.step[i]), 8);
    r.append(reinterpret_cast<const char*>(&c.wall_time[i]), 8);
    for (const auto& col : c.nums) r.append(reinterpret_cast<const char*>(&col[i]), 8);
    if (!c.item_start.empty()) {
      uint64_t a = c.item_offsets[c.item_start[i]];
      uint64_t b = c.item_offsets[c.item_start[i + 1]];
      r.append(reinterpret_cast<const char*>(c.bytes.data()) + a, b - a);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 3) return 0;
  constexpr ColumnKind kKinds[] = {ColumnKind::Scalars, ColumnKind::Histograms, ColumnKind::Images,
                                   ColumnKind::Audio,   ColumnKind::Text,       ColumnKind::Tensors,
                                   ColumnKind::PluginData, ColumnKind::Inventory};
  const ColumnKind kind = kKinds[input[0] % 8];
  const uint8_t* data = input + 3;
  const size_t size = input_size - 3;
  const size_t cut = (static_cast<size_t>(input[1]) | static_cast<size_t>(input[2]) << 8) % (size + 1);

  Read whole = read(data, size, 0, kind, true, false, nullptr);
  Read first = read(data, cut, 0, kind, true, false, nullptr);
  Read second = read(data, size, first.report.resume_at, kind, true, false, &first.columns.learned);
  (void)read(data, size, 0, kind, false, true, nullptr);
  if (second.report.resume_at > size) fail("resume offset past the end");

  const bool keeps_every_tag =
      kind == ColumnKind::Tensors || kind == ColumnKind::PluginData || kind == ColumnKind::Inventory;
  Read plain = read(data, size, 0, kind, false, false, nullptr);
  if (keeps_every_tag && plain.report.damages == 0 && !plain.report.io_error) {
    std::vector<std::string> got = rows_of(first.columns);
    for (auto& r : rows_of(second.columns)) got.push_back(std::move(r));
    if (got != rows_of(whole.columns)) fail("two reads from the resume offset differ from one read");
  }
  return 0;
}
