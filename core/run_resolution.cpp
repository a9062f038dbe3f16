#include "core/run_resolution.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

namespace plotwick {

void resolve_run(uint32_t run, const std::vector<size_t>& file_ids, std::vector<FileRows>& files,
                 const ReadOptions& options, std::vector<std::vector<uint32_t>>& local_to_run,
                 std::vector<RunTag>& run_tags) {
  std::unordered_map<std::string_view, uint32_t, TextHash, TextEq> ids;
  run_tags.clear();
  if (options.known != nullptr) {
    // What earlier reads of the run learned came first in it.
    for (const KnownPlugin& k : *options.known) {
      if (k.run != run) continue;
      auto [it, added] = ids.emplace(k.tag, static_cast<uint32_t>(run_tags.size()));
      if (added) run_tags.push_back(RunTag{true, k.plugin, k.tag});
    }
  }
  for (size_t f : file_ids) {
    auto& map = local_to_run[f];
    map.resize(files[f].tags.size());
    for (size_t t = 0; t < files[f].tags.size(); ++t) {
      const LocalTag& lt = files[f].tags[t];
      auto [it, added] = ids.emplace(lt.name, static_cast<uint32_t>(run_tags.size()));
      if (added) run_tags.push_back(RunTag{false, {}, lt.name});
      map[t] = it->second;
      RunTag& rt = run_tags[it->second];
      if (!rt.has_plugin && lt.has_plugin) {
        rt.has_plugin = true;
        rt.plugin = lt.plugin;
      }
    }
  }

  const char* plugin = kind_info(options.kind).plugin;
  if (options.legacy_forms && options.kind != ColumnKind::Text) plugin = nullptr;  // the forms decide
  std::vector<uint8_t> tag_ok;
  for (size_t f : file_ids) {
    FileRows& fr = files[f];
    fr.keep.assign(fr.rows(), 1);
    fr.all_kept = true;
    if (plugin == nullptr) continue;
    tag_ok.resize(fr.tags.size());
    for (size_t t = 0; t < fr.tags.size(); ++t) {
      const RunTag& rt = run_tags[local_to_run[f][t]];
      tag_ok[t] = rt.has_plugin && rt.plugin == plugin;
      fr.all_kept = fr.all_kept && tag_ok[t];
    }
    if (fr.all_kept) continue;
    for (size_t i = 0; i < fr.rows(); ++i) fr.keep[i] = tag_ok[fr.tag[i]];
  }
  if (!options.purge) return;

  // EventAccumulator's rules, event by event: a file_version of 2 or more
  // makes a second SessionLog START (or, by the legacy rule, every one)
  // purge every tag at or after its step;
  // below that, a summary event whose step goes back purges its own tags.
  struct Op {
    uint64_t row;  // applies to the run's rows before this one
    int64_t step;
    const Ctrl* by_tags;  // null: every tag
    size_t file;
  };
  std::vector<Op> ops;
  bool has_version = false;
  double version = 0;
  bool seen_start = false;
  int64_t most_recent_step = -1;
  uint64_t base = 0;
  for (size_t f : file_ids) {
    const FileRows& fr = files[f];
    for (const Ctrl& c : fr.ctrl) {
      bool restarts = has_version && version != 0 && version >= 2;
      switch (c.type) {
        case Ctrl::FileVersion:
          has_version = true;
          version = c.version;
          break;
        case Ctrl::Start:
          if (!restarts) break;
          if (!seen_start && !options.purge_at_first_start) {
            seen_start = true;
          } else {
            ops.push_back(Op{base + c.row, c.step, nullptr, f});
          }
          break;
        case Ctrl::Summary:
          if (!restarts && (!c.first || c.step < most_recent_step)) ops.push_back(Op{base + c.row, c.step, &c, f});
          break;
      }
    }
    if (fr.any_summary) most_recent_step = fr.last_summary_step;
    base += fr.rows();
  }
  if (ops.empty()) return;

  // A row is purged when a later op covering its tag has a step at or below
  // its own: one sweep from the end, keeping each tag's smallest such step.
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> min_tag(run_tags.size(), kNone);
  int64_t min_all = kNone;
  size_t next_op = ops.size();
  uint64_t g = base;
  for (size_t fi = file_ids.size(); fi-- > 0;) {
    FileRows& fr = files[file_ids[fi]];
    const auto& map = local_to_run[file_ids[fi]];
    for (size_t i = fr.rows(); i-- > 0;) {
      --g;
      while (next_op > 0 && ops[next_op - 1].row > g) {
        const Op& op = ops[--next_op];
        if (op.by_tags == nullptr) {
          min_all = std::min(min_all, op.step);
        } else {
          const FileRows& of = files[op.file];
          for (uint32_t k = op.by_tags->tags_begin; k < op.by_tags->tags_end; ++k) {
            int64_t& m = min_tag[local_to_run[op.file][of.ctrl_tags[k]]];
            m = std::min(m, op.step);
          }
        }
      }
      int64_t limit = std::min(min_all, min_tag[map[fr.tag[i]]]);
      if (fr.step[i] >= limit) {
        fr.keep[i] = 0;
        fr.all_kept = false;
      }
    }
  }
}

}  // namespace plotwick
