// Python values to numbers and arrays for the writer, without numpy: the
// buffer protocol, torch tensors through .detach().cpu().numpy(), __array__,
// nested lists and tuples, and plain numbers. Each function reports failure as
// false with a TypeError or ValueError that names the argument.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/arrays.h"

namespace plotwick::tb_native {

using arrays::Storage;

// A real-valued array converted from a Python object (arrays::Elements), with
// what keeps its elements alive.
class NumArray : public arrays::Elements {
 public:
  NumArray() = default;
  ~NumArray();
  NumArray(const NumArray&) = delete;
  NumArray& operator=(const NumArray&) = delete;

  // Internal: what keeps `data` alive.
  Py_buffer view{};
  bool has_view = false;
  std::vector<unsigned char> owned;
};

// What the caller checks of an array's kind and shape before its elements
// are copied (a strided view may describe far more elements than memory
// holds); returns false with an exception set.
using ArrayCheck = std::function<bool(const NumArray&)>;

// Fills `out` from `obj`. Refuses complex, object and non-native-order
// dtypes, ragged lists, arrays that `check` refuses, and arrays whose copy
// would not fit in memory.
bool to_array(PyObject* obj, const char* name, NumArray* out, const ArrayCheck& check = {});

// One number from `obj`: a Python number, or any array of exactly one element.
bool to_number(PyObject* obj, const char* name, double* out);

// global_step as torch takes it: int(global_step); None is 0.
bool to_step(PyObject* obj, const char* name, int64_t* out);

// None, or seconds as a float.
bool to_walltime(PyObject* obj, const char* name, std::optional<double>* out);

// Sets `type` with "argument '<name>': <what>" and returns false.
bool argument_fail(PyObject* type, const char* name, const std::string& what);

// ValueError unless `bytes` of new memory can be taken: refuses sizes above
// the machine's physical memory before anything is allocated.
bool check_size(size_t count, size_t elem_size, const char* name);

}  // namespace plotwick::tb_native
