// Shared pieces of the plotwick extension: the Error -> exception conversion,
// the per-instance access guard, argument binding and argument conversion.
// Every function that returns bool or a pointer reports failure as false or
// nullptr with a Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace plotwick::py {

// Sets an exception of class `type` whose single argument is `text` (UTF-8)
// and returns nullptr.
PyObject* raise_text(PyObject* type, const std::string& text);

// Sets ValueError(error.display()) and returns nullptr. The one way a core
// Error reaches Python as an exception.
PyObject* to_python_error(const Error& error);

// Access guard over an instance's `borrow_state`: 0 free, -1 one exclusive
// holder, n > 0 shared holders. A conflict fails at once with RuntimeError;
// the guard gives the access back when it goes out of scope.
class Borrow {
 public:
  enum Mode { kShared, kExclusive };
  Borrow(int64_t& state, Mode mode);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return state_ != nullptr; }

 private:
  int64_t* state_ = nullptr;
  Mode mode_;
};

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
bool to_samples(PyObject* obj, const char* name, std::vector<float>* out);

// Runs an entry point's body, turning a C++ exception into a Python one
// (none may cross into the interpreter).
template <class F>
PyObject* call_guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// The three types, created once per process on first need.
PyObject* event_writer_type();
PyObject* event_reader_type();
PyObject* event_iter_type();

}  // namespace plotwick::py
