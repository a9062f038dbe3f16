// Turning core errors and C++ exceptions into Python exceptions. Every
// function that returns a pointer reports failure as nullptr with a Python
// exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "base/error.h"
#include "python/common/compat.h"

namespace plotwick::py {

// Sets an exception of class `type` whose single argument is `text` (UTF-8)
// and returns nullptr.
PyObject* raise_text(PyObject* type, const std::string& text);

// Sets ValueError(error.display()) and returns nullptr. The one way a core
// Error reaches Python as an exception.
PyObject* to_python_error(const Error& error);

// Sets the OSError subclass that matches the error number (OSError itself
// for a fixed failure), with the error's text as its only argument, so that
// errno, strerror and filename stay None. Returns nullptr.
PyObject* raise_os_error(const IoError& error);

// The "log" error policy of the writers: one line straight to file
// descriptor 2, bypassing sys.stderr ("error logging to Some(<path>): <debug
// text>", or None in place of Some(...) for a writer with no file). A failing
// stderr is not an error of the write being reported.
void log_write_error(const std::optional<std::string>& path, const Error& error);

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

}  // namespace plotwick::py
