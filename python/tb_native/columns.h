// What the column readers' Python functions share: the file list as
// FileInputs, the result as a dict of Column buffers.
#pragma once

#include <memory>
#include <vector>

#include "core/columns.h"
#include "python/tb_native/native.h"

namespace plotwick::tb_native {

// Buffers of in-memory sources, released when the read is done.
struct HeldViews {
  std::vector<Py_buffer> held;
  HeldViews() = default;
  HeldViews(const HeldViews&) = delete;
  HeldViews& operator=(const HeldViews&) = delete;
  ~HeldViews();
};

// `files`: a sequence of (run, path or bytes-like) pairs, or with
// `with_offsets` (run, source, offset) triples. False with an exception set.
bool file_inputs(PyObject* files, bool with_offsets, std::vector<FileInput>* out, HeldViews* views);

// The kind named by a str ("scalars", ...). False with an exception set.
bool parse_kind(PyObject* obj, ColumnKind* kind);

// Reads `files` without the interpreter lock and gives the result: Column
// buffers (run, tag, step, wall_time, nums, item_start, item_offsets, bytes), the
// categories (runs, tags), each (run, tag)'s plugin, one report per file, each
// file's resume offset and the plugins learned. A new reference, or null with
// an exception set (MemoryError when the result does not fit).
PyObject* read_as_dict(const std::vector<FileInput>& files, const ReadOptions& options);

}  // namespace plotwick::tb_native
