// The classes of the module plotwick, each created once per process on
// first need (nullptr with an exception set on failure).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace plotwick::py {

PyObject* event_writer_type();
PyObject* event_reader_type();
PyObject* event_iter_type();

}  // namespace plotwick::py
