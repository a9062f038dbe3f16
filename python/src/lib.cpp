// Module initialisation and the pieces every class shares: turning an Error
// into an exception, the access guard, argument binding and conversion.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>

#include "python/src/common.h"

namespace plotwick::py {

PyObject* raise_text(PyObject* type, const std::string& text) {
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message != nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  return nullptr;
}

PyObject* to_python_error(const Error& error) { return raise_text(PyExc_ValueError, error.display()); }

Borrow::Borrow(int64_t& state, Mode mode) : mode_(mode) {
  if (mode == kExclusive) {
    if (state != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    state = -1;
  } else {
    if (state < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++state;
  }
  state_ = &state;
}

Borrow::~Borrow() {
  if (state_ == nullptr) return;
  if (mode_ == kExclusive) {
    *state_ = 0;
  } else {
    --*state_;
  }
}

// ---- argument binding ----

static bool intern_names(const Params& p) {
  if (p.interned[0] != nullptr) return true;
  for (Py_ssize_t i = 0; i < p.count; ++i) {
    PyObject* name = PyUnicode_InternFromString(p.names[i]);
    if (name == nullptr) {
      for (Py_ssize_t j = 0; j < i; ++j) Py_CLEAR(p.interned[j]);
      return false;
    }
    p.interned[i] = name;
  }
  return true;
}

static bool check_positional(const Params& p, Py_ssize_t nargs) {
  if (nargs <= p.count) return true;
  if (p.required == p.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", p.func, p.count,
                 p.count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given", p.func,
                 p.required, p.count, nargs);
  }
  return false;
}

static bool bind_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", p.func);
    return false;
  }
  Py_ssize_t found = -1;
  // Keyword names are almost always interned, so identity finds them; the
  // comparison catches names built at run time.
  for (Py_ssize_t i = 0; i < p.count && found < 0; ++i) {
    if (key == p.interned[i]) found = i;
  }
  for (Py_ssize_t i = 0; i < p.count && found < 0; ++i) {
    if (PyUnicode_Compare(key, p.interned[i]) == 0) found = i;
  }
  if (found < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.func, key);
    return false;
  }
  if (out[found] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.func, p.names[found]);
    return false;
  }
  out[found] = value;
  return true;
}

static bool check_missing(const Params& p, PyObject** out) {
  std::string names;
  Py_ssize_t missing = 0;
  for (Py_ssize_t i = 0; i < p.required; ++i) missing += out[i] == nullptr;
  if (missing == 0) return true;
  // The interpreter's own list style: 'a', 'a' and 'b', 'a', 'b', and 'c'.
  Py_ssize_t listed = 0;
  for (Py_ssize_t i = 0; i < p.required; ++i) {
    if (out[i] != nullptr) continue;
    if (listed > 0) names += missing == 2 ? " " : ", ";
    if (listed > 0 && listed == missing - 1) names += "and ";
    names += "'";
    names += p.names[i];
    names += "'";
    ++listed;
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", p.func, missing,
               missing == 1 ? "" : "s", names.c_str());
  return false;
}

bool bind_fastcall(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (!check_positional(p, nargs) || !intern_names(p)) return false;
  for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (!bind_keyword(p, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_missing(p, out);
}

bool bind_tuple(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!check_positional(p, nargs) || !intern_names(p)) return false;
  for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(p, key, value, out)) return false;
    }
  }
  return check_missing(p, out);
}

// ---- argument conversion ----

// Replaces a pending TypeError (exactly that class) by one whose text names
// the argument; any other pending exception stays as it is. Returns false.
static bool argument_error(const char* name) {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  if (text != nullptr) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
    Py_DECREF(text);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return false;
}

bool to_text(PyObject* obj, const char* name, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'str'", Py_TYPE(obj)->tp_name);
    return argument_error(name);
  }
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return argument_error(name);
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// The interpreter's float conversion (float, __float__, __index__).
static bool as_double(PyObject* obj, double* out) {
  if (PyFloat_CheckExact(obj)) {
    *out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) return false;
  *out = d;
  return true;
}

bool to_f32(PyObject* obj, const char* name, float* out) {
  double d;
  if (!as_double(obj, &d)) return argument_error(name);
  *out = static_cast<float>(d);
  return true;
}

bool to_i64(PyObject* obj, const char* name, int64_t* out) {
  long long v;
  if (PyLong_CheckExact(obj)) {
    v = PyLong_AsLongLong(obj);
  } else {
    PyObject* index = PyNumber_Index(obj);  // int subclasses and __index__; float refused
    if (index == nullptr) return argument_error(name);
    v = PyLong_AsLongLong(index);
    Py_DECREF(index);
  }
  if (v == -1 && PyErr_Occurred()) return argument_error(name);
  *out = static_cast<int64_t>(v);
  return true;
}

bool to_u32(PyObject* obj, const char* name, uint32_t* out) {
  int64_t v;
  if (!to_i64(obj, name, &v)) return false;
  if (v < 0 || v > int64_t{UINT32_MAX}) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// 'f' or 'd' for a one-dimensional C-contiguous buffer of native float32 or
// float64 numbers, 0 for anything else.
static char float_buffer_kind(const Py_buffer& view) {
  if (view.ndim != 1 || view.format == nullptr) return 0;
  const char* f = view.format;
  if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
  if (f[0] == 0 || f[1] != 0) return 0;
  if (f[0] == 'f' && view.itemsize == 4) return 'f';
  if (f[0] == 'd' && view.itemsize == 8) return 'd';
  return 0;
}

// Copies a float buffer directly: the same samples the element-by-element
// route gives (each element widened to double, then rounded to float), with
// no Python object per element. Returns false when `obj` has no such buffer.
static bool copy_float_buffer(PyObject* obj, std::vector<float>* out) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();  // not contiguous or not readable as such: the general route decides
    return false;
  }
  char kind = float_buffer_kind(view);
  if (kind != 0) {
    size_t n = static_cast<size_t>(view.shape[0]);
    try {
      out->resize(n);
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
    if (kind == 'f') {
      std::memcpy(out->data(), view.buf, n * sizeof(float));
    } else {
      const char* src = static_cast<const char*>(view.buf);
      for (size_t i = 0; i < n; ++i) {
        double d;
        std::memcpy(&d, src + i * sizeof(double), sizeof(double));
        (*out)[i] = static_cast<float>(d);
      }
    }
  }
  PyBuffer_Release(&view);
  return kind != 0;
}

static bool append_sample(PyObject* item, std::vector<float>* out) {
  double d;
  if (!as_double(item, &d)) return false;
  out->push_back(static_cast<float>(d));
  return true;
}

// A list or tuple: exact floats are read in place; anything else goes
// through the float conversion while holding its own reference, since that
// may run Python code that changes the list. The size is read again on every
// step, as the list's own iterator does.
template <bool kIsList>
static bool copy_items(PyObject* obj, std::vector<float>* out) {
  auto size = [obj] { return kIsList ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj); };
  out->resize(static_cast<size_t>(size()));
  float* dst = out->data();
  Py_ssize_t room = size();
  Py_ssize_t i = 0;
  for (; i < size(); ++i) {
    PyObject* item = kIsList ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
    double d;
    if (PyFloat_CheckExact(item)) {
      d = PyFloat_AS_DOUBLE(item);
    } else {
      Py_INCREF(item);
      bool ok = as_double(item, &d);
      Py_DECREF(item);
      if (!ok) return false;
    }
    if (i < room) {
      dst[i] = static_cast<float>(d);
    } else {  // the list grew meanwhile
      out->push_back(static_cast<float>(d));
      dst = out->data();
      room = static_cast<Py_ssize_t>(out->size());
    }
  }
  out->resize(static_cast<size_t>(i));
  return true;
}

bool to_samples(PyObject* obj, const char* name, std::vector<float>* out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return argument_error(name);
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Sequence'", Py_TYPE(obj)->tp_name);
    return argument_error(name);
  }
  if (PyList_CheckExact(obj)) return copy_items<true>(obj, out) || argument_error(name);
  if (PyTuple_CheckExact(obj)) return copy_items<false>(obj, out) || argument_error(name);
  if (copy_float_buffer(obj, out)) return true;

  // Any other sequence: its reported length only sizes the first
  // reservation (capped, since a __len__ may claim anything), then the
  // elements come from its iterator.
  Py_ssize_t hint = PyObject_Length(obj);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out->reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, Py_ssize_t{1} << 20)));
  }
  PyObject* iter = PyObject_GetIter(obj);
  if (iter == nullptr) return argument_error(name);
  bool ok = true;
  while (PyObject* item = PyIter_Next(iter)) {
    ok = append_sample(item, out);
    Py_DECREF(item);
    if (!ok) break;
  }
  Py_DECREF(iter);
  if (!ok || PyErr_Occurred()) return argument_error(name);
  return true;
}

}  // namespace plotwick::py

// ---- module ----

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
