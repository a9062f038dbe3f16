// What the extensions need from the C API beyond the functions every
// supported build has: the CPython 3.10 functions for CPython 3.9 (the oldest
// the wheels are built for), and the accessors below, which are the fast
// macros in a version-specific build and the Limited API's functions when
// built for the stable ABI (Py_LIMITED_API, CPython 3.11 and later).
// Included through python/common/errors.h and args.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#if PY_VERSION_HEX < 0x030A0000
inline PyObject* Py_NewRef(PyObject* obj) {
  Py_INCREF(obj);
  return obj;
}

inline PyObject* Py_XNewRef(PyObject* obj) {
  Py_XINCREF(obj);
  return obj;
}

// Unlike PyModule_AddObject, leaves the caller's reference alone either way.
inline int PyModule_AddObjectRef(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  return 0;
}
#endif

namespace plotwick::py {

// The callers have checked the kind of object (and the index) already, so
// the Limited API functions cannot fail here. list_init fills a slot of a
// new list, taking over the reference to `item`.
#ifdef Py_LIMITED_API
inline Py_ssize_t tuple_size(PyObject* t) { return PyTuple_Size(t); }
inline PyObject* tuple_item(PyObject* t, Py_ssize_t i) { return PyTuple_GetItem(t, i); }
inline Py_ssize_t list_size(PyObject* l) { return PyList_Size(l); }
inline PyObject* list_item(PyObject* l, Py_ssize_t i) { return PyList_GetItem(l, i); }
inline void list_init(PyObject* l, Py_ssize_t i, PyObject* item) { PyList_SetItem(l, i, item); }
inline double float_value(PyObject* f) { return PyFloat_AsDouble(f); }
inline char* bytes_data(PyObject* b) { return PyBytes_AsString(b); }
inline Py_ssize_t bytes_size(PyObject* b) { return PyBytes_Size(b); }
#else
inline Py_ssize_t tuple_size(PyObject* t) { return PyTuple_GET_SIZE(t); }
inline PyObject* tuple_item(PyObject* t, Py_ssize_t i) { return PyTuple_GET_ITEM(t, i); }
inline Py_ssize_t list_size(PyObject* l) { return PyList_GET_SIZE(l); }
inline PyObject* list_item(PyObject* l, Py_ssize_t i) { return PyList_GET_ITEM(l, i); }
inline void list_init(PyObject* l, Py_ssize_t i, PyObject* item) { PyList_SET_ITEM(l, i, item); }
inline double float_value(PyObject* f) { return PyFloat_AS_DOUBLE(f); }
inline char* bytes_data(PyObject* b) { return PyBytes_AS_STRING(b); }
inline Py_ssize_t bytes_size(PyObject* b) { return PyBytes_GET_SIZE(b); }
#endif

// The size and items of a list or a tuple (the caller has checked which).
inline Py_ssize_t sequence_size(PyObject* s) { return PyList_Check(s) ? list_size(s) : tuple_size(s); }
inline PyObject* sequence_item(PyObject* s, Py_ssize_t i) {
  return PyList_Check(s) ? list_item(s, i) : tuple_item(s, i);
}

// A new instance of `type` from its tp_alloc, and the instance's memory given
// back through its type's tp_free (in tp_dealloc).
inline PyObject* alloc_instance(PyTypeObject* type) {
#ifdef Py_LIMITED_API
  return reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
#else
  return type->tp_alloc(type, 0);
#endif
}

inline void free_instance(PyTypeObject* type, PyObject* self) {
#ifdef Py_LIMITED_API
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
#else
  type->tp_free(self);
#endif
}

// The type's tp_name, as the interpreter's own error texts show it
// ("int", "numpy.ndarray", "PosixPath").
std::string type_name(PyObject* obj);

}  // namespace plotwick::py
