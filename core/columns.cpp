// read_columns: the phases of a read, each in its own unit, a batch of
// whole runs at a time: every file parsed (file_parser; on the pool of
// base/parallel.h, a large file of a read of few files in parts:
// file_parts), each run resolved (run_resolution), the kept rows placed
// (placement).
#include "core/columns.h"

#include <algorithm>
#include <unordered_map>

#include "core/file_parts.h"
#include "core/placement.h"
#include "core/run_resolution.h"

namespace plotwick {

namespace {

RunFiles group_runs(const std::vector<FileInput>& files) {
  RunFiles runs;
  std::unordered_map<uint32_t, size_t> slot;
  runs.slot_of.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto [it, added] = slot.emplace(files[i].run, runs.files.size());
    if (added) runs.files.emplace_back();
    runs.files[it->second].push_back(i);
    runs.slot_of[i] = it->second;
  }
  return runs;
}

// Where the batch of files from `begin` ends: after at least `files`
// files, at the first point where every run begun has all its files in,
// so that each run is resolved with its batch (the end, for a run whose
// files are spread over the whole read).
size_t batch_end(const RunFiles& runs, size_t begin, size_t files) {
  const size_t n = runs.slot_of.size();
  size_t reach = begin;
  for (size_t f = begin; f < n; ++f) {
    reach = std::max(reach, runs.files[runs.slot_of[f]].back());
    if (f == reach && f + 1 - begin >= files) return f + 1;
  }
  return n;
}

}  // namespace

ColumnSet read_columns(const std::vector<FileInput>& files, const ReadOptions& options,
                       std::vector<FileReport>* reports) {
  const size_t n = files.size();
  std::vector<FileRows> rows(n);
  reports->assign(n, FileReport{});
  const ParseOptions parse{options.kind, options.legacy_forms, options.stop_at_damage, options.follow};
  const RunFiles runs = group_runs(files);
  std::vector<std::vector<uint32_t>> local_to_run(n);
  std::vector<std::vector<RunTag>> run_tags(runs.files.size());
  ColumnSet out;
  Placer placer(files, options, &out);
  // About a sixteenth of the read at a time: few enough batches that waiting
  // for each one's last file costs little, small enough that the parsed
  // rows held beside the result stay a small part of it.
  const size_t batch_files = options.batch_files != 0 ? options.batch_files : std::max<size_t>(64, (n + 15) / 16);
  size_t next_run = 0;
  for (size_t begin = 0, end; begin < n; begin = end) {
    end = batch_end(runs, begin, batch_files);
    parse_files(files, begin, end, parse, options.threads, options.min_part, &rows, reports);
    // The runs that begin in the batch, all of whose files it holds.
    for (; next_run < runs.files.size() && runs.files[next_run].front() < end; ++next_run) {
      const uint32_t run = files[runs.files[next_run].front()].run;
      resolve_run(run, runs.files[next_run], rows, options, local_to_run, run_tags[next_run]);
      if (!options.follow) continue;
      for (const RunTag& rt : run_tags[next_run]) {
        if (rt.has_plugin) out.learned.push_back(KnownPlugin{run, std::string(rt.name), std::string(rt.plugin)});
      }
    }
    placer.place(begin, end, rows, runs, local_to_run, run_tags);
  }
  placer.finish();
  return out;
}

}  // namespace plotwick
