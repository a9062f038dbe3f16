#include "python/plotwick/pcm.h"

#include <bit>
#include <cstring>

#include "python/common/args.h"

namespace plotwick::py {

namespace {

// 'f' or 'd' for a one-dimensional C-contiguous buffer of native float32 or
// float64 numbers, 0 for anything else.
char float_buffer_kind(const Py_buffer& view) {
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
bool copy_float_buffer(PyObject* obj, std::vector<float>* out) {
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

bool append_sample(PyObject* item, std::vector<float>* out) {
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
bool copy_items(PyObject* obj, std::vector<float>* out) {
  auto size = [obj] { return kIsList ? list_size(obj) : tuple_size(obj); };
  out->resize(static_cast<size_t>(size()));
  float* dst = out->data();
  Py_ssize_t room = size();
  Py_ssize_t i = 0;
  for (; i < size(); ++i) {
    PyObject* item = kIsList ? list_item(obj, i) : tuple_item(obj, i);
    double d;
    if (PyFloat_CheckExact(item)) {
      d = float_value(item);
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

}  // namespace

bool to_samples(PyObject* obj, const char* name, std::vector<float>* out) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return argument_error(name);
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Sequence'", type_name(obj).c_str());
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
