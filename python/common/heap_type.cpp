/*
 * Builds a heap type from its spec and, when compiled for CPython before 3.10, swaps the new
 * type's tp_doc for a copy of the whole Py_tp_doc text.
 */
#include "python/common/heap_type.h"

#include <cstring>

namespace plotwick::py {

PyObject* type_from_spec(PyType_Spec* spec) {
  PyObject* type = PyType_FromSpec(spec);
#if PY_VERSION_HEX < 0x030A0000
  if (type == nullptr) return nullptr;
  // Stops at the entry whose slot is 0, so the array must end with one.
  for (PyType_Slot* slot = spec->slots; slot->slot != 0; ++slot) {
    if (slot->slot != Py_tp_doc || slot->pfunc == nullptr) continue;
    const char* doc = static_cast<const char*>(slot->pfunc);
    size_t size = std::strlen(doc) + 1;
    // The type frees tp_doc with PyObject_Free when it goes.
    char* copy = static_cast<char*>(PyObject_Malloc(size));
    if (copy == nullptr) {
      Py_DECREF(type);
      return PyErr_NoMemory();
    }
    std::memcpy(copy, doc, size);
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
    PyObject_Free(const_cast<char*>(t->tp_doc));
    t->tp_doc = copy;
  }
#endif
  return type;
}

}  // namespace plotwick::py
