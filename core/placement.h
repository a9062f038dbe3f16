// Placement: the kept rows of every file gathered into one ColumnSet, in
// input order, runs and tags coded by first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// Gathers the kept rows of a read's files into `out`, a batch of files at a
// time in input order: each batch is placed as soon as its runs are
// resolved (keep flags set, local tags mapped by `local_to_run` into
// `run_tags` of each run slot), and its buffers freed, so that a read holds
// one batch of parsed rows beside its result, not a second copy of it.
class Placer {
 public:
  Placer(const std::vector<FileInput>& inputs, const ReadOptions& options, ColumnSet* out);
  // Places files [begin, end), the next ones in input order.
  void place(size_t begin, size_t end, std::vector<FileRows>& rows, const RunFiles& runs,
             const std::vector<std::vector<uint32_t>>& local_to_run,
             const std::vector<std::vector<RunTag>>& run_tags);
  // Closes the item offsets once every file is placed.
  void finish();

 private:
  struct Totals {
    size_t rows = 0;
    uint64_t items = 0, bytes = 0;
  };
  void grow(size_t placed_files, bool take_over, FileRows* only);

  const std::vector<FileInput>& inputs_;
  const ReadOptions& options_;
  ColumnSet* out_;
  const bool items_;
  Totals total_;
  std::unordered_map<uint32_t, uint32_t> run_code_;
  std::unordered_map<std::string, uint32_t, TextHash, TextEq> tag_code_;
  std::unordered_set<uint64_t> reported_;
};

}  // namespace plotwick
