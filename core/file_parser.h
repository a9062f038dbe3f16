// One event file -> its rows: the records read in order, each turned into
// the rows of one column kind (one emit_<kind> per kind), with what the
// run's purge rules need of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/column_kinds.h"
#include "core/columns.h"

namespace plotwick {

// Transparent hashing, so that a string_view finds a std::string key.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// A tag as one file names it.
struct LocalTag {
  std::string name;
  bool has_plugin = false;  // the first metadata for this tag in the file
  std::string plugin;
};

// What the purge rules need of an event, recorded where it may matter.
struct Ctrl {
  enum Type : uint8_t { FileVersion, Start, Summary } type;
  bool first = false;  // the first summary event of its file
  uint64_t row = 0;    // rows of the file before the event
  int64_t step = 0;
  double version = 0;
  uint32_t tags_begin = 0, tags_end = 0;  // into FileRows::ctrl_tags
};

// The rows of one file, tags local to it.
struct FileRows {
  Column<uint32_t> tag;
  Column<int64_t> step;
  Column<double> wall_time;
  std::vector<Column<double>> nums;
  // As in ColumnSet: rows() + 1 item starts, items + 1 byte offsets (both
  // empty for kinds without items).
  Column<uint64_t> item_start;
  Column<uint64_t> item_offsets;
  std::string bytes;

  std::vector<LocalTag> tags;
  std::vector<Ctrl> ctrl;
  std::vector<uint32_t> ctrl_tags;
  bool any_summary = false;
  int64_t last_summary_step = 0;

  std::vector<uint8_t> keep;  // set when the run is resolved
  bool all_kept = false;      // set with keep: true only when every row is kept
  size_t rows() const { return step.size(); }
  // Row i's items: [item_start[i], item_start[i + 1]).
  uint64_t items_of(size_t i) const { return item_start[i + 1] - item_start[i]; }
};

struct ParseOptions {
  ColumnKind kind = ColumnKind::Scalars;
  bool legacy_forms = false;
  bool stop_at_damage = false;
  bool follow = false;
};

// The part of a file one parse reads: from `begin` (the first record at or
// after it, when `find_record`) to the first record or damaged region that
// starts at or after `limit`. A file read in parts (file_parts.h) gives each
// part but the first find_record.
struct FileSpan {
  uint64_t begin = 0;
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  bool find_record = false;
};

// Reads `span` of `input` (input.offset is not looked at) into `rows`; what
// it met goes to `report`. Returns where reading began. Throws only
// std::bad_alloc / std::length_error (an allocation failure ends the whole
// read); a record that cannot be read is a damage in the report.
uint64_t parse_file(const FileInput& input, const FileSpan& span, const ParseOptions& options, FileRows* rows,
                    FileReport* report);

}  // namespace plotwick
