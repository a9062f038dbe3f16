// The module plotwick: single-phase initialisation, one interpreter per
// process, the classes EventReader and EventWriter.
#include <atomic>

#include "python/plotwick/types.h"

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "plotwick",  // m_name
    "",          // m_doc
    0,           // m_size: no per-module state, and the import machinery calls
                 // PyInit_plotwick again for another interpreter, which is refused
    nullptr,     // m_methods
    nullptr,     // m_slots (single-phase initialisation)
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;
std::atomic<int64_t> g_interpreter_id{-1};

// Appends `name` to the module's __all__ (created when absent) and sets the
// attribute `name` to `type`.
bool add_class(PyObject* module, const char* name, PyObject* type) {
  if (type == nullptr) return false;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return false;
    int rc = PyDict_SetItemString(dict, "__all__", list);
    Py_DECREF(list);
    if (rc != 0) return false;
    all = list;  // the dict holds it now
  }
  PyObject* text = PyUnicode_FromString(name);
  if (text == nullptr) return false;
  int rc = PyList_Append(all, text);
  Py_DECREF(text);
  return rc == 0 && PyObject_SetAttrString(module, name, type) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_plotwick(void) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "plotwick does not support sub-interpreters: it can be imported in one interpreter per process");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!add_class(module, "EventReader", plotwick::py::event_reader_type()) ||
      !add_class(module, "EventWriter", plotwick::py::event_writer_type())) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;  // kept for the rest of the process
  Py_INCREF(g_module);
  return g_module;
}
