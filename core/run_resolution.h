// A run resolved, as TensorBoard's EventAccumulator (with data_compat)
// resolves it: each tag's plugin from the first metadata that names one,
// the rows of the kind's plugin kept, and the rows that a restart orphaned
// purged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/columns.h"
#include "core/file_parser.h"

namespace plotwick {

// A tag of a run (views into the files' tags or ReadOptions::known).
struct RunTag {
  bool has_plugin = false;
  std::string_view plugin;
  std::string_view name;
};

// Resolves the run `run`, whose files are files[file_ids...] in the order it
// reads them: fills `local_to_run` (for each of those files, local tag ->
// index into `run_tags`) and `run_tags`, and sets each file's `keep` flags.
void resolve_run(uint32_t run, const std::vector<size_t>& file_ids, std::vector<FileRows>& files,
                 const ReadOptions& options, std::vector<std::vector<uint32_t>>& local_to_run,
                 std::vector<RunTag>& run_tags);

}  // namespace plotwick
