// One large file read on several threads: cut into parts at record
// boundaries, each part parsed on its own, and the parts' rows joined back
// into the file's, exactly as one parse of the whole file makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/columns.h"
#include "core/file_parser.h"

namespace plotwick {

// Parses files[i] into (*rows)[i] and (*reports)[i] for begin <= i < end, on
// up to `threads` threads. When those are fewer files than threads (and not
// following, which reads each file on from where it stopped), a file is cut
// into up to threads / files parts of at least `min_part` bytes each.
void parse_files(const std::vector<FileInput>& files, size_t begin, size_t end, const ParseOptions& options,
                 unsigned threads, uint64_t min_part, std::vector<FileRows>* rows,
                 std::vector<FileReport>* reports);

}  // namespace plotwick
