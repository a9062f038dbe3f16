// Heap types from a PyType_Spec, the same on every supported CPython.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace plotwick::py {

// PyType_FromSpec, but keeping the text signature at the head of the type's
// Py_tp_doc (`Name(args)\n--\n\n`) on CPython 3.9 too, whose PyType_FromSpec
// drops it from tp_doc: without it the type has no __text_signature__ and
// inspect.signature fails. Returns a new reference, or nullptr with an
// exception set.
PyObject* type_from_spec(PyType_Spec* spec);

}  // namespace plotwick::py
