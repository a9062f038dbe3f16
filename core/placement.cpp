#include "core/placement.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/parallel.h"

namespace plotwick {

namespace {

// Where one file's kept rows go in the result.
struct Placement {
  size_t kept = 0;
  uint64_t items = 0, bytes = 0;    // its kept items and their bytes
  std::vector<uint32_t> tag_order;  // its local tags in order of first kept row
  size_t row_at = 0;
  uint64_t item_at = 0, byte_at = 0;
  uint32_t run_code = 0;
  std::vector<uint32_t> tag_code;  // local tag -> result tag code
};

// What a file keeps: rows, items, bytes and its tags in order.
void count_kept(const FileRows& fr, bool items, Placement* pl) {
  std::vector<uint8_t> seen(fr.tags.size(), 0);
  if (fr.all_kept && !items) {
    // Only the tags' order to find, often in the first rows.
    pl->kept = fr.rows();
    for (size_t i = 0; i < fr.rows() && pl->tag_order.size() < fr.tags.size(); ++i) {
      if (seen[fr.tag[i]]) continue;
      seen[fr.tag[i]] = 1;
      pl->tag_order.push_back(fr.tag[i]);
    }
    return;
  }
  for (size_t i = 0; i < fr.rows(); ++i) {
    if (!fr.keep[i]) continue;
    ++pl->kept;
    if (!seen[fr.tag[i]]) {
      seen[fr.tag[i]] = 1;
      pl->tag_order.push_back(fr.tag[i]);
    }
    if (items) {
      const uint64_t a = fr.item_start[i], b = fr.item_start[i + 1];
      pl->items += b - a;
      pl->bytes += fr.item_offsets[b] - fr.item_offsets[a];
    }
  }
}

// Each file's place in the result, in input order, and the codes of its run
// and tags (categories in order of first appearance, each (run, tag)'s
// plugin reported once). Gives the totals.
struct Totals {
  size_t rows = 0;
  uint64_t items = 0, bytes = 0;
};
Totals assign_codes(const std::vector<FileInput>& inputs, const std::vector<FileRows>& rows, const RunFiles& runs,
                    const std::vector<std::vector<uint32_t>>& local_to_run,
                    const std::vector<std::vector<RunTag>>& run_tags, std::vector<Placement>& place, ColumnSet* out) {
  std::unordered_map<uint32_t, uint32_t> run_code;
  std::unordered_map<std::string, uint32_t, TextHash, TextEq> tag_code;
  std::unordered_set<uint64_t> reported;
  Totals total;
  for (size_t f = 0; f < place.size(); ++f) {
    Placement& pl = place[f];
    pl.row_at = total.rows;
    pl.item_at = total.items;
    pl.byte_at = total.bytes;
    total.rows += pl.kept;
    total.items += pl.items;
    total.bytes += pl.bytes;
    if (pl.kept == 0) continue;
    auto [rit, radded] = run_code.emplace(inputs[f].run, static_cast<uint32_t>(out->runs.size()));
    if (radded) out->runs.push_back(inputs[f].run);
    pl.run_code = rit->second;
    const FileRows& fr = rows[f];
    pl.tag_code.assign(fr.tags.size(), 0);
    for (uint32_t t : pl.tag_order) {
      const std::string& name = fr.tags[t].name;
      auto it = tag_code.find(name);
      if (it == tag_code.end()) {
        it = tag_code.emplace(name, static_cast<uint32_t>(out->tags.size())).first;
        out->tags.push_back(name);
      }
      pl.tag_code[t] = it->second;
      if (reported.insert((uint64_t{pl.run_code} << 32) | it->second).second) {
        const RunTag& rt = run_tags[runs.slot_of[f]][local_to_run[f][t]];
        out->plugins.push_back({pl.run_code, it->second, rt.has_plugin ? std::string(rt.plugin) : std::string()});
      }
    }
  }
  return total;
}

// The result's columns at their full size. One file whose rows all stay is
// taken over whole, without a copy (`take_over`).
void allocate(const Totals& total, size_t nums, bool items, bool take_over, FileRows* only, ColumnSet* out) {
  out->nums.resize(nums);
  out->run.assign(total.rows, out->runs.size());
  out->tag.assign(total.rows, out->tags.size());
  if (take_over) {
    out->step = std::move(only->step);
    out->wall_time = std::move(only->wall_time);
    for (size_t c = 0; c < nums; ++c) out->nums[c] = std::move(only->nums[c]);
  } else {
    out->step.resize(total.rows);
    out->wall_time.resize(total.rows);
    for (auto& col : out->nums) col.resize(total.rows);
  }
  if (items) {
    out->item_start.resize(total.rows + 1);
    out->item_offsets.resize(total.items + 1);
    out->bytes.resize(total.bytes);
    out->item_start[total.rows] = total.items;
    out->item_offsets[total.items] = total.bytes;
  }
}

// Copies one file's kept rows to its place.
void copy_kept(const FileRows& fr, const Placement& pl, size_t file_rows, bool items, bool taken_over, ColumnSet* out) {
  size_t at = pl.row_at;
  uint64_t item = pl.item_at, byte = pl.byte_at;
  const size_t k = out->nums.size();
  if ((fr.all_kept || taken_over) && !items) {
    // The rows as they are: the codes written, the columns copied whole
    // (when not taken over, where they already are).
    out->run.fill(at, file_rows, pl.run_code);
    out->tag.recode(at, fr.tag.data(), file_rows, pl.tag_code.data());
    if (taken_over || file_rows == 0) return;
    std::memcpy(out->step.data() + at, fr.step.data(), file_rows * sizeof(int64_t));
    std::memcpy(out->wall_time.data() + at, fr.wall_time.data(), file_rows * sizeof(double));
    for (size_t c = 0; c < k; ++c) std::memcpy(out->nums[c].data() + at, fr.nums[c].data(), file_rows * sizeof(double));
    return;
  }
  for (size_t i = 0; i < file_rows && pl.kept > 0; ++i) {
    if (!fr.keep[i]) continue;
    out->run.set(at, pl.run_code);
    out->tag.set(at, pl.tag_code[fr.tag[i]]);
    if (!taken_over) {
      out->step[at] = fr.step[i];
      out->wall_time[at] = fr.wall_time[i];
      for (size_t c = 0; c < k; ++c) out->nums[c][at] = fr.nums[c][i];
    }
    if (items) {
      out->item_start[at] = item;
      for (uint64_t j = fr.item_start[i]; j < fr.item_start[i + 1]; ++j) {
        const uint64_t from = fr.item_offsets[j], len = fr.item_offsets[j + 1] - from;
        out->item_offsets[item++] = byte;
        if (len != 0) std::memcpy(out->bytes.data() + byte, fr.bytes.data() + from, len);  // empty: data() may be null
        byte += len;
      }
    }
    ++at;
  }
}

}  // namespace

void place_rows(const std::vector<FileInput>& inputs, std::vector<FileRows>& rows, const RunFiles& runs,
                const std::vector<std::vector<uint32_t>>& local_to_run,
                const std::vector<std::vector<RunTag>>& run_tags, const ReadOptions& options, ColumnSet* out) {
  // First what each file keeps (in parallel), then the codes and places (in
  // order), then the copies (in parallel).
  const size_t n = rows.size();
  const bool items = kind_has_items(options.kind);
  std::vector<Placement> place(n);
  parallel_for(n, options.threads, [&](size_t f) { count_kept(rows[f], items, &place[f]); });
  const Totals total = assign_codes(inputs, rows, runs, local_to_run, run_tags, place, out);
  const bool take_over = n == 1 && rows[0].rows() == total.rows;
  allocate(total, kind_nums(options.kind), items, take_over, take_over ? &rows[0] : nullptr, out);
#if defined(__GLIBC__)
  std::atomic<size_t> copied{0};
#endif
  parallel_for(n, options.threads, [&](size_t f) {
    FileRows& fr = rows[f];
    copy_kept(fr, place[f], take_over ? total.rows : fr.rows(), items, take_over, out);
    fr = FileRows();  // each file's buffers go as soon as they are copied
#if defined(__GLIBC__)
    // The columns of small files live in malloc's heap, which keeps freed
    // memory: hand it back as the copies grow, so that the peak stays near
    // one copy of the result rather than two.
    if (copied.fetch_add(1) % 64 == 63) malloc_trim(0);
#endif
  });
}

}  // namespace plotwick
