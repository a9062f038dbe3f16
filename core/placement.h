// Placement: the kept rows of every file gathered into one ColumnSet, in
// input order, runs and tags coded by first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/columns.h"
#include "core/file_parser.h"
#include "core/run_resolution.h"

namespace plotwick {

// The runs of a read, each with its files in input order.
struct RunFiles {
  std::vector<std::vector<size_t>> files;  // per run slot
  std::vector<size_t> slot_of;             // per file: its run's slot
};

// Moves the kept rows of `rows` (resolved: keep flags set, local tags mapped
// by `local_to_run` into `run_tags` of each run slot) into `out`, freeing
// each file's buffers as it goes.
void place_rows(const std::vector<FileInput>& inputs, std::vector<FileRows>& rows, const RunFiles& runs,
                const std::vector<std::vector<uint32_t>>& local_to_run,
                const std::vector<std::vector<RunTag>>& run_tags, const ReadOptions& options, ColumnSet* out);

}  // namespace plotwick
