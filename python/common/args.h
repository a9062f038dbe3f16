// Binding of call arguments by position or keyword, and conversion of one
// named argument to a C++ value. Every function reports failure as false
// with a Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "python/common/compat.h"

namespace plotwick::py {

// A function's parameters for binding by position or keyword. The first
// `required` parameters have no default. `interned` holds the parameter names
// as interned str objects, created on first use.
struct Params {
  const char* func;  // e.g. "EventWriter.add_scalar" (used in error texts)
  const char* const* names;
  Py_ssize_t count;
  Py_ssize_t required;
  PyObject** interned;
};

// A Params whose count and name-cache size come from its names array.
// Not const: binding fills the cache.
template <size_t N>
struct ParamTable : Params {
  constexpr ParamTable(const char* func_name, const char* const (&param_names)[N], Py_ssize_t required_count)
      : Params{func_name, param_names, static_cast<Py_ssize_t>(N), required_count, slots} {}
  PyObject* slots[N] = {};
};

// Binds a vectorcall-style argument list into out[0..count) (borrowed
// references; nullptr for an absent optional argument).
bool bind_fastcall(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out);
// The same for a tuple and an optional dict (the tp_new calling convention).
bool bind_tuple(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions of one named argument. A TypeError they raise carries the
// prefix "argument '<name>': "; other exception classes pass unchanged.
// The view returned by to_text lives as long as `obj`.
bool to_text(PyObject* obj, const char* name, std::string_view* out);
bool to_f32(PyObject* obj, const char* name, float* out);
bool to_i64(PyObject* obj, const char* name, int64_t* out);
bool to_u32(PyObject* obj, const char* name, uint32_t* out);

// The interpreter's float conversion (float, __float__, __index__), with
// no argument name added to its errors.
bool as_double(PyObject* obj, double* out);

// Replaces a pending TypeError (exactly that class) by one whose text names
// the argument; any other pending exception stays as it is. Returns false.
bool argument_error(const char* name);

}  // namespace plotwick::py
