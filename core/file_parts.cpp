#include "core/file_parts.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/parallel.h"
#include "core/io.h"

namespace plotwick {

namespace {

// A part of files[file] (the whole file when span.find_record is false and
// span.limit has no bound).
struct FilePart {
  size_t file = 0;
  FileSpan span;
};

// The bytes of a file, 0 when they cannot be told (its whole parse then
// reports why).
uint64_t size_of(const FileInput& input) {
  if (input.data != nullptr) return input.size;
  auto file = File::open_read(input.path);
  if (!file) return 0;
  auto size = file.value().size();
  return size ? size.value() : 0;
}

// Appends convert(from[i]) to `to` for every i, the copy shared by up to
// `threads` threads, then frees `from`: a join holds at most one column
// twice, and that only for as long as it is copied.
template <class T, class U, class Convert>
void append(Column<T>& to, Column<U>& from, unsigned threads, Convert convert) {
  const size_t at = to.size(), n = from.size();
  to.resize(at + n);
  constexpr size_t kStripe = size_t{1} << 16;
  parallel_for((n + kStripe - 1) / kStripe, threads, [&](size_t s) {
    const size_t end = std::min(n, (s + 1) * kStripe);
    for (size_t i = s * kStripe; i < end; ++i) to[at + i] = convert(from[i]);
  });
  Column<U>().swap(from);
}
template <class T>
void append(Column<T>& to, Column<T>& from, unsigned threads) {
  append(to, from, threads, [](T x) { return x; });
}

// The rows of the part `from` appended to those of the parts before it in
// `to`: its tags mapped to `to`'s (a tag's plugin still from its first
// metadata in the file), and what the purge rules keep of its events as a
// parse of the whole file keeps it.
void append_part(FileRows& to, FileRows& from, unsigned threads) {
  std::unordered_map<std::string, uint32_t, TextHash, TextEq> index;
  for (size_t t = 0; t < to.tags.size(); ++t) index.emplace(to.tags[t].name, static_cast<uint32_t>(t));
  std::vector<uint32_t> code(from.tags.size());
  for (size_t t = 0; t < from.tags.size(); ++t) {
    LocalTag& lt = from.tags[t];
    auto [it, added] = index.emplace(lt.name, static_cast<uint32_t>(to.tags.size()));
    code[t] = it->second;
    if (added) {
      to.tags.push_back(std::move(lt));
    } else if (!to.tags[it->second].has_plugin && lt.has_plugin) {
      to.tags[it->second].has_plugin = true;
      to.tags[it->second].plugin = std::move(lt.plugin);
    }
  }

  const uint64_t rows_before = to.rows();
  const auto tags_at = static_cast<uint32_t>(to.ctrl_tags.size());
  for (uint32_t t : from.ctrl_tags) to.ctrl_tags.push_back(code[t]);
  for (Ctrl c : from.ctrl) {
    if (c.type == Ctrl::Summary && c.first && to.any_summary) {
      // Not the file's first summary event after all: it counts only when
      // its step goes back.
      if (c.step >= to.last_summary_step) continue;
      c.first = false;
    }
    c.row += rows_before;
    c.tags_begin += tags_at;
    c.tags_end += tags_at;
    to.ctrl.push_back(c);
  }
  if (from.any_summary) {
    to.any_summary = true;
    to.last_summary_step = from.last_summary_step;
  }

  append(to.tag, from.tag, threads, [&](uint32_t t) { return code[t]; });
  append(to.step, from.step, threads);
  append(to.wall_time, from.wall_time, threads);
  for (size_t c = 0; c < to.nums.size(); ++c) append(to.nums[c], from.nums[c], threads);
  if (!to.item_start.empty()) {
    // n + 1 offsets: the first of `from`'s (0) is `to`'s last, and the rest
    // count on from there.
    const uint64_t items = to.item_start.back(), bytes = to.item_offsets.back();
    to.item_start.pop_back();
    to.item_offsets.pop_back();
    append(to.item_start, from.item_start, threads, [items](uint64_t x) { return x + items; });
    append(to.item_offsets, from.item_offsets, threads, [bytes](uint64_t x) { return x + bytes; });
    to.bytes.append(from.bytes);
    std::string().swap(from.bytes);
  }
  from = FileRows();
}

// Whether reading the file ended in this part (a parse of the whole file
// would not have gone past it).
bool ends_reading(const FileReport& r, bool stop_at_damage) {
  return r.io_error.has_value() || (stop_at_damage && r.damages > 0);
}

// The parts of files [begin, end) to parse, each file's in order (see
// parse_files).
std::vector<FilePart> plan_parts(const std::vector<FileInput>& files, size_t begin, size_t end, unsigned threads,
                                 uint64_t min_part) {
  std::vector<FilePart> parts;
  const size_t count = end - begin;
  parts.reserve(count);
  const uint64_t per_file = count != 0 && count < threads ? threads / count : 1;
  for (size_t f = begin; f < end; ++f) {
    const uint64_t from = files[f].offset;
    const uint64_t size = per_file > 1 ? size_of(files[f]) : 0;
    const uint64_t span = size > from ? size - from : 0;
    const uint64_t k = min_part == 0 ? per_file : std::min(per_file, span / min_part);
    if (k < 2) {
      parts.push_back(FilePart{f, FileSpan{from}});
      continue;
    }
    for (uint64_t i = 0; i < k; ++i) {
      FileSpan s;
      s.begin = from + span / k * i;
      if (i + 1 < k) s.limit = from + span / k * (i + 1);
      s.find_record = i > 0;
      parts.push_back(FilePart{f, s});
    }
  }
  return parts;
}

// Joins the `count` parsed parts of one file (their rows, reports and where
// each began), in order, into `rows` and `report`, copying on up to
// `threads` threads; the parts are used up. False, with nothing joined, when
// a part did not begin where the one before it stopped: the cut fell inside
// a record whose payload holds what looks like records, and the file must
// be parsed whole.
bool join_parts(FileRows* parts, FileReport* reports, const uint64_t* began, size_t count, bool stop_at_damage,
                unsigned threads, FileRows* rows, FileReport* report) {
  size_t used = 1;
  for (; used < count && !ends_reading(reports[used - 1], stop_at_damage); ++used) {
    if (reports[used - 1].resume_at != began[used]) return false;
  }
  *rows = std::move(parts[0]);
  *report = std::move(reports[0]);
  for (size_t k = 1; k < used; ++k) {
    append_part(*rows, parts[k], threads);
    const FileReport& r = reports[k];
    report->records += r.records;
    if (report->damages == 0 && r.damages > 0) {
      report->first_damage_offset = r.first_damage_offset;
      report->first_damage_text = r.first_damage_text;
    }
    report->damages += r.damages;
    report->io_error = r.io_error;
    report->resume_at = r.resume_at;
  }
  for (size_t k = used; k < count; ++k) parts[k] = FileRows();
  return true;
}

}  // namespace

void parse_files(const std::vector<FileInput>& files, size_t begin, size_t end, const ParseOptions& options,
                 unsigned threads, uint64_t min_part, std::vector<FileRows>* rows,
                 std::vector<FileReport>* reports) {
  const std::vector<FilePart> parts = plan_parts(files, begin, end, options.follow ? 1 : threads, min_part);
  std::vector<FileRows> part_rows(parts.size());
  std::vector<FileReport> part_reports(parts.size());
  std::vector<uint64_t> began(parts.size());
  parallel_for(parts.size(), threads, [&](size_t i) {
    began[i] = parse_file(files[parts[i].file], parts[i].span, options, &part_rows[i], &part_reports[i]);
  });
  for (size_t i = 0, j; i < parts.size(); i = j) {
    const size_t f = parts[i].file;
    for (j = i + 1; j < parts.size() && parts[j].file == f; ++j) {
    }
    if (!join_parts(&part_rows[i], &part_reports[i], &began[i], j - i, options.stop_at_damage, threads, &(*rows)[f],
                    &(*reports)[f])) {
      for (size_t k = i; k < j; ++k) part_rows[k] = FileRows();
      parse_file(files[f], FileSpan{files[f].offset}, options, &(*rows)[f], &(*reports)[f]);
    }
  }
}

}  // namespace plotwick
