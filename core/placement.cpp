#include "core/placement.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

// Room for `n` values in all, with `room` reserved when the column must
// grow and memory allows (one allocation for the whole read when the
// estimate holds).
template <class T>
void grow_to(Column<T>& col, size_t n, size_t room) {
  reserve_for(col, n, room);
  col.resize(n);
}

}  // namespace

Placer::Placer(const std::vector<FileInput>& inputs, const ReadOptions& options, ColumnSet* out)
    : inputs_(inputs), options_(options), out_(out), items_(kind_has_items(options.kind)) {
  out_->nums.resize(kind_nums(options.kind));
}

void Placer::place(size_t begin, size_t end, std::vector<FileRows>& rows, const RunFiles& runs,
                   const std::vector<std::vector<uint32_t>>& local_to_run,
                   const std::vector<std::vector<RunTag>>& run_tags) {
  // First what each file keeps (in parallel), then the codes and places (in
  // order), then the copies (in parallel).
  const size_t n = end - begin;
  std::vector<Placement> place(n);
  // Files whose rows all stay need only their tags' order, too little work
  // to hand to another thread.
  const bool light = !items_ && std::all_of(rows.begin() + static_cast<ptrdiff_t>(begin),
                                            rows.begin() + static_cast<ptrdiff_t>(end),
                                            [](const FileRows& fr) { return fr.all_kept; });
  parallel_for(n, light ? 1 : options_.threads, [&](size_t i) { count_kept(rows[begin + i], items_, &place[i]); });

  // Categories in order of first appearance, each (run, tag)'s plugin
  // reported once.
  for (size_t i = 0; i < n; ++i) {
    const size_t f = begin + i;
    Placement& pl = place[i];
    pl.row_at = total_.rows;
    pl.item_at = total_.items;
    pl.byte_at = total_.bytes;
    total_.rows += pl.kept;
    total_.items += pl.items;
    total_.bytes += pl.bytes;
    if (pl.kept == 0) continue;
    auto [rit, radded] = run_code_.emplace(inputs_[f].run, static_cast<uint32_t>(out_->runs.size()));
    if (radded) out_->runs.push_back(inputs_[f].run);
    pl.run_code = rit->second;
    const FileRows& fr = rows[f];
    pl.tag_code.assign(fr.tags.size(), 0);
    for (uint32_t t : pl.tag_order) {
      const std::string& name = fr.tags[t].name;
      auto it = tag_code_.find(name);
      if (it == tag_code_.end()) {
        it = tag_code_.emplace(name, static_cast<uint32_t>(out_->tags.size())).first;
        out_->tags.push_back(name);
      }
      pl.tag_code[t] = it->second;
      if (reported_.insert((uint64_t{pl.run_code} << 32) | it->second).second) {
        const RunTag& rt = run_tags[runs.slot_of[f]][local_to_run[f][t]];
        out_->plugins.push_back({pl.run_code, it->second, rt.has_plugin ? std::string(rt.plugin) : std::string()});
      }
    }
  }

  // One file whose rows all stay is taken over whole, without a copy.
  const bool take_over = inputs_.size() == 1 && rows[0].rows() == total_.rows;
  grow(end, take_over, take_over ? &rows[0] : nullptr);
  parallel_for(n, options_.threads, [&](size_t i) {
    FileRows& fr = rows[begin + i];
    copy_kept(fr, place[i], take_over ? total_.rows : fr.rows(), items_, take_over, out_);
    fr = FileRows();  // each file's buffers go as soon as they are copied
  });
}

void Placer::grow(size_t placed_files, bool take_over, FileRows* only) {
  // What the files still to come will likely add, from what those placed so
  // far held, and a sixteenth more: pages reserved and never written cost
  // nothing.
  const size_t left = inputs_.size() - placed_files;
  auto room = [&](uint64_t so_far) -> size_t {
    const uint64_t more = so_far / placed_files * left;
    return static_cast<size_t>(so_far + more + (left != 0 ? (so_far + more) / 16 : 0));
  };
  const size_t rows = total_.rows, rows_room = room(rows);
  out_->run.widen_for(out_->runs.size());
  out_->tag.widen_for(out_->tags.size());
  out_->run.resize(rows, rows_room);
  out_->tag.resize(rows, rows_room);
  if (take_over) {
    out_->step = std::move(only->step);
    out_->wall_time = std::move(only->wall_time);
    for (size_t c = 0; c < out_->nums.size(); ++c) out_->nums[c] = std::move(only->nums[c]);
  } else {
    grow_to(out_->step, rows, rows_room);
    grow_to(out_->wall_time, rows, rows_room);
    for (auto& col : out_->nums) grow_to(col, rows, rows_room);
  }
  if (items_) {
    // Without their closing entries until finish().
    grow_to(out_->item_start, rows, rows_room + 1);
    grow_to(out_->item_offsets, total_.items, room(total_.items) + 1);
    grow_to(out_->bytes, total_.bytes, room(total_.bytes));
  }
}

void Placer::finish() {
  if (!items_) return;
  out_->item_start.push_back(total_.items);
  out_->item_offsets.push_back(total_.bytes);
}

}  // namespace plotwick
