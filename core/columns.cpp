// read_columns: the phases of a read, each in its own unit: every file
// parsed (file_parser; on the pool of base/parallel.h, a large file of a
// read of few files in parts: file_parts), each run resolved
// (run_resolution), the kept rows placed (placement).
#include "core/columns.h"

#include <unordered_map>

#include "base/parallel.h"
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

}  // namespace

ColumnSet read_columns(const std::vector<FileInput>& files, const ReadOptions& options,
                       std::vector<FileReport>* reports) {
  const size_t n = files.size();
  std::vector<FileRows> rows(n);
  reports->assign(n, FileReport{});
  const ParseOptions parse{options.kind, options.legacy_forms, options.stop_at_damage, options.follow};
  parse_files(files, parse, options.threads, options.min_part, &rows, reports);

  const RunFiles runs = group_runs(files);
  std::vector<std::vector<uint32_t>> local_to_run(n);
  std::vector<std::vector<RunTag>> run_tags(runs.files.size());
  ColumnSet out;
  for (size_t r = 0; r < runs.files.size(); ++r) {
    const uint32_t run = files[runs.files[r].front()].run;
    resolve_run(run, runs.files[r], rows, options, local_to_run, run_tags[r]);
    if (!options.follow) continue;
    for (const RunTag& rt : run_tags[r]) {
      if (rt.has_plugin) out.learned.push_back(KnownPlugin{run, std::string(rt.name), std::string(rt.plugin)});
    }
  }
  place_rows(files, rows, runs, local_to_run, run_tags, options, &out);
  return out;
}

}  // namespace plotwick
