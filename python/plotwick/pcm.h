// pcm_data of EventWriter.add_audio as float samples.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace plotwick::py {

// A list or tuple of exact floats, or a one-dimensional C-contiguous buffer
// of native float32/float64 numbers, is copied directly; any other iterable
// goes element by element through the interpreter's float conversion, with
// the same samples either way. Errors as the args.h conversions.
bool to_samples(PyObject* obj, const char* name, std::vector<float>* out);

}  // namespace plotwick::py
