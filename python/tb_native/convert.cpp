/*
 * Turns Python arguments into plain C++ values: number arrays, single numbers, steps and wall
 * times. to_array() tries the buffer protocol, then lists and tuples, then an object's own array
 * form, then a plain number. The NumArray it fills points either into a buffer it holds or into
 * bytes it owns, and must be a fresh one, since the readers add to it. to_number() falls back on
 * to_array(), and to_walltime() goes through to_number(), while to_step() has its own path so that
 * ints stay exact. Failure is false with a Python exception set.
 */
#include "python/tb_native/convert.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/half.h"
#include "python/common/args.h"

namespace plotwick::tb_native {

namespace {

// Nested lists deeper than this are refused (numpy allows 64 dimensions).
constexpr int kMaxDepth = 64;

// The element type of a buffer from its struct-module format.
bool parse_format(const Py_buffer& v, const char* name, NumArray* out, bool* half) {
  // A null format means unsigned bytes in the buffer protocol. One prefix for native or
  // little-endian order is skipped; a '>' stays in place, so ">d" is not a single letter and is
  // refused.
  const char* f = v.format ? v.format : "B";
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  *half = false;
  const char c = f[0];
  // Ruling out the empty format keeps f[1] within the string, and it keeps '\0' away from strchr()
  // below, which would find it as the terminator.
  const bool single = c != '\0' && f[1] == '\0';
  const Py_ssize_t size = v.itemsize;
  // The storage follows the item size rather than the letter, because a letter's width varies: 'l'
  // has 4 bytes in standard mode and 8 in native mode on 64-bit Linux. Sizes other than 1, 2, 4
  // and 8 give false, which ends in the TypeError below.
  auto by_size = [&](char kind, Storage s1, Storage s2, Storage s4, Storage s8) {
    out->kind = kind;
    out->itemsize = static_cast<int>(size);
    switch (size) {
      case 1: out->storage = s1; return true;
      case 2: out->storage = s2; return true;
      case 4: out->storage = s4; return true;
      case 8: out->storage = s8; return true;
      default: return false;
    }
  };
  if (single) {
    if (c == '?' && size == 1) {
      out->kind = 'b';
      out->itemsize = 1;
      out->storage = Storage::kBool;
      return true;
    }
    if (std::strchr("bhilqn", c) && by_size('i', Storage::kI8, Storage::kI16, Storage::kI32, Storage::kI64))
      return true;
    if (std::strchr("BHILQN", c) && by_size('u', Storage::kU8, Storage::kU16, Storage::kU32, Storage::kU64))
      return true;
    // itemsize keeps the source's 2 bytes while the storage is already float32, because
    // copy_elements() widens the values; half tells from_buffer() that this copy is required.
    if (c == 'e' && size == 2) {
      out->kind = 'f';
      out->itemsize = 2;
      out->storage = Storage::kF32;
      *half = true;
      return true;
    }
    if (c == 'f' && size == 4) return by_size('f', Storage::kF32, Storage::kF32, Storage::kF32, Storage::kF32);
    if (c == 'd' && size == 8) return by_size('f', Storage::kF64, Storage::kF64, Storage::kF64, Storage::kF64);
  }
  return argument_fail(
      PyExc_TypeError, name,
      std::string("expected real numbers, got elements of buffer format '") + (v.format ? v.format : "") + "'");
}

// Copies the elements of a strided or half-precision buffer into `out->owned`
// in C order (half-precision elements widened to float32).
bool copy_elements(const Py_buffer& v, bool half, NumArray* out) {
  const size_t in_size = static_cast<size_t>(v.itemsize);
  const size_t out_size = half ? 4 : in_size;
  // Callers run check_size() first, which bounds this product.
  out->owned.resize(out->count * out_size);
  const int nd = v.ndim;
  // The current position, one counter per dimension. With no dimensions the loops over d do
  // nothing and the single element is copied from v.buf.
  std::vector<Py_ssize_t> index(static_cast<size_t>(nd), 0);
  unsigned char* dst = out->owned.data();
  for (size_t k = 0; k < out->count; ++k) {
    const char* src = static_cast<const char*>(v.buf);
    // Strides are signed byte distances. For a Fortran-ordered 2 x 3 array of doubles with strides
    // (8, 16), index (1, 2) lies at 1 * 8 + 2 * 16 = 40.
    for (int d = 0; d < nd; ++d) src += index[static_cast<size_t>(d)] * (v.strides ? v.strides[d] : 0);
    if (half) {
      uint16_t h;
      // memcpy because a strided source need not be aligned for its element type.
      std::memcpy(&h, src, 2);
      float f = half_to_float(h);
      std::memcpy(dst, &f, 4);
    } else {
      std::memcpy(dst, src, in_size);
    }
    dst += out_size;
    // Counts up like an odometer, last dimension fastest: with shape (2, 3), position (0, 2) wraps
    // to (1, 0). After the last element the counters return to zero and the loop over count ends.
    for (int d = nd - 1; d >= 0; --d) {
      if (++index[static_cast<size_t>(d)] < v.shape[d]) break;
      index[static_cast<size_t>(d)] = 0;
    }
  }
  out->data = out->owned.data();
  return true;
}

bool from_buffer(PyObject* obj, const char* name, NumArray* out, const ArrayCheck& check) {
  if (PyObject_GetBuffer(obj, &out->view, PyBUF_RECORDS_RO) != 0) return py::argument_error(name);
  // Set right after the buffer is acquired, so that ~NumArray() releases it on every return below.
  out->has_view = true;
  const Py_buffer& v = out->view;
  bool half;
  if (!parse_format(v, name, out, &half)) return false;
  out->shape.assign(v.shape, v.shape + v.ndim);
  size_t count = 1;
  for (Py_ssize_t d : out->shape) {
    // Tests by division before multiplying, so the product cannot wrap around. A zero dimension
    // skips the division and makes the count 0.
    if (d != 0 && count > std::numeric_limits<size_t>::max() / static_cast<size_t>(d)) {
      return argument_fail(PyExc_ValueError, name, "the array's shape " + out->shape_text() + " is too large");
    }
    count *= static_cast<size_t>(d);
  }
  out->count = count;
  // Runs before any copy, so a refused shape costs nothing. The check may look at shape, count and
  // kind, but data is not set yet.
  if (check && !check(*out)) return false;
  // Contiguous elements are used in place and remain valid while the view is held; half precision
  // needs the copy even then.
  if (!half && PyBuffer_IsContiguous(&v, 'C')) {
    out->data = v.buf;
    return true;
  }
  if (!check_size(count, half ? 4 : static_cast<size_t>(v.itemsize), name)) return false;
  return copy_elements(v, half, out);
}

// Lists and tuples, nested to any rectangular shape; stored as doubles, with
// numpy's dtype: bool if all are bools, int64 if all are ints, else float64.
struct ListReader {
  const char* name;
  NumArray* out;
  std::vector<double> values;
  // Both start true and are cleared by the first element that does not fit.
  bool all_bool = true;
  bool all_int = true;

  // Takes the shape from the first item at each level: [[1, 2], [3, 4]] gives (2, 2). Whether the
  // other items agree is left to read().
  bool shape_of(PyObject* obj) {
    PyObject* cur = obj;
    while (PyList_Check(cur) || PyTuple_Check(cur)) {
      // The limit also bounds the recursion in read() and ends the walk for a list that contains
      // itself.
      if (out->shape.size() >= kMaxDepth) return argument_fail(PyExc_ValueError, name, "lists nested too deeply");
      Py_ssize_t n = py::sequence_size(cur);
      out->shape.push_back(n);
      // An empty list has no first item to descend into, so [[], []] has the shape (2, 0).
      if (n == 0) break;
      cur = py::sequence_item(cur, 0);
    }
    return true;
  }

  // Walks the lists in C order and appends the numbers to values, checking every level against the
  // shape. [[1, 2], [3]] fails because the second list has 1 item and not 2; [1, [2]] fails
  // because a list stands where a number is due.
  bool read(PyObject* obj, size_t depth) {
    const bool seq = PyList_Check(obj) || PyTuple_Check(obj);
    if (depth == out->shape.size()) {
      if (seq) return argument_fail(PyExc_ValueError, name, "the nested lists are ragged (unequal lengths or depths)");
      double d;
      // Tested before int, because Python's bool is a subclass of int.
      if (PyBool_Check(obj)) {
        all_int = false;
        d = obj == Py_True ? 1.0 : 0.0;
      } else {
        all_bool = false;
        if (!PyLong_Check(obj)) all_int = false;
        if (!py::as_double(obj, &d)) {
          // Only a TypeError is reworded; another exception, such as an overflow, reaches the
          // caller as it is.
          if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return argument_fail(PyExc_TypeError, name,
                                 std::string("expected numbers in the list, got '") + py::type_name(obj) + "'");
          }
          return false;
        }
      }
      values.push_back(d);
      return true;
    }
    if (!seq || py::sequence_size(obj) != out->shape[depth]) {
      return argument_fail(PyExc_ValueError, name, "the nested lists are ragged (unequal lengths or depths)");
    }
    for (Py_ssize_t i = 0; i < out->shape[depth]; ++i) {
      if (!read(py::sequence_item(obj, i), depth + 1)) return false;
    }
    return true;
  }
};

bool from_list(PyObject* obj, const char* name, NumArray* out) {
  ListReader r{name, out, {}};
  if (!r.shape_of(obj) || !r.read(obj, 0)) return false;
  out->count = r.values.size();
  // An empty list counts as float64, as in numpy. kind and itemsize describe the dtype numpy would
  // show, while the storage stays double.
  out->kind = r.values.empty() ? 'f' : r.all_bool ? 'b' : r.all_int ? 'i' : 'f';
  out->itemsize = out->kind == 'b' ? 1 : 8;
  out->storage = Storage::kF64;
  out->owned.resize(r.values.size() * sizeof(double));
  if (!r.values.empty()) std::memcpy(out->owned.data(), r.values.data(), out->owned.size());
  out->data = out->owned.data();
  return true;
}

bool has_attr(PyObject* obj, const char* attr) {
  return PyObject_HasAttrString(obj, attr) == 1;  // an attribute that raises counts as absent
}

// A new reference to obj.detach().cpu().numpy() or obj.__array__(), or to
// nothing (nullptr without an exception) when obj has neither.
PyObject* array_form(PyObject* obj, const char* name) {
  PyObject* result = nullptr;
  if (has_attr(obj, "detach") && has_attr(obj, "cpu") && has_attr(obj, "numpy")) {
    // A PyTorch tensor that needs gradients or lives on another device refuses numpy(), hence
    // detach() and cpu() first. Each call is skipped if the one before failed, which leaves the
    // first exception in place.
    PyObject* d = PyObject_CallMethod(obj, "detach", nullptr);
    PyObject* c = d ? PyObject_CallMethod(d, "cpu", nullptr) : nullptr;
    result = c ? PyObject_CallMethod(c, "numpy", nullptr) : nullptr;
    Py_XDECREF(d);
    Py_XDECREF(c);
  } else if (has_attr(obj, "__array__")) {
    result = PyObject_CallMethod(obj, "__array__", nullptr);
  } else {
    return nullptr;
  }
  if (result == nullptr) py::argument_error(name);
  return result;
}

}  // namespace

// Returns false in every case, so that callers can write `return argument_fail(...)`.
bool argument_fail(PyObject* type, const char* name, const std::string& what) {
  PyErr_Format(type, "argument '%s': %s", name, what.c_str());
  return false;
}

NumArray::~NumArray() {
  if (has_view) PyBuffer_Release(&view);
}

bool check_size(size_t count, size_t elem_size, const char* name) {
  // Worked out once, on the first call. If the system does not tell, half the range of size_t
  // stands in, so the limit hardly bites.
  static const size_t physical = [] {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page)
                                 : std::numeric_limits<size_t>::max() / 2;
  }();
  // Half the machine's memory: a copy that large is already a mistake.
  if (elem_size == 0 || count <= physical / 2 / elem_size) return true;
  return argument_fail(PyExc_ValueError, name,
                       std::to_string(count) + " elements of " + std::to_string(elem_size) +
                           " bytes need more memory than this machine has");
}

bool to_array(PyObject* obj, const char* name, NumArray* out, const ArrayCheck& check) {
  if (PyObject_CheckBuffer(obj)) return from_buffer(obj, name, out, check);
  // Unlike for a buffer, the check runs after the elements were read, since the shape is confirmed
  // only by then.
  if (PyList_Check(obj) || PyTuple_Check(obj)) return from_list(obj, name, out) && (!check || check(*out));
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || obj == Py_None) {
    return argument_fail(
        PyExc_TypeError, name,
        std::string("expected numbers (an array, a tensor, a list or a number), got '") + py::type_name(obj) + "'");
  }
  PyObject* arr = array_form(obj, name);
  if (arr != nullptr) {
    bool ok = PyObject_CheckBuffer(arr) ? from_buffer(arr, name, out, check)
                                        : argument_fail(PyExc_TypeError, name, "its array form has no buffer");
    Py_DECREF(arr);  // the view keeps the exporter alive
    return ok;
  }
  // array_form() returns null both when a call failed and when the object has no array form; a
  // pending exception tells them apart.
  if (PyErr_Occurred()) return false;
  double d;
  if (!py::as_double(obj, &d)) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return argument_fail(
        PyExc_TypeError, name,
        std::string("expected numbers (an array, a tensor, a list or a number), got '") + py::type_name(obj) + "'");
  }
  out->kind = PyLong_Check(obj) ? 'i' : 'f';
  out->storage = Storage::kF64;
  out->owned.resize(sizeof(double));
  std::memcpy(out->owned.data(), &d, sizeof d);
  out->data = out->owned.data();
  // A lone number leaves the shape empty, like a zero-dimensional array, with one element.
  out->count = 1;
  return !check || check(*out);
}

bool to_number(PyObject* obj, const char* name, double* out) {
  // Plain floats, ints and bools are converted directly; whatever else to_array() accepts goes the
  // longer way, so [3.5] or a one-element tensor works too.
  if (PyFloat_CheckExact(obj)) {
    *out = py::float_value(obj);
    return true;
  }
  if (PyLong_CheckExact(obj) || PyBool_Check(obj) || PyFloat_Check(obj)) {
    if (!py::as_double(obj, out)) return py::argument_error(name);
    return true;
  }
  NumArray a;
  if (!to_array(obj, name, &a)) return false;
  // The number of elements counts, not the shape: (1, 1) passes, an empty list does not.
  if (a.count != 1) {
    return argument_fail(
        PyExc_ValueError, name,
        "expected one value, got an array of shape " + a.shape_text() + " (" + std::to_string(a.count) + " elements)");
  }
  *out = a.at(0);
  return true;
}

bool to_step(PyObject* obj, const char* name, int64_t* out) {
  // Refused up front because PyNumber_Long() would parse the text "12" as 12.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj)) {
    return argument_fail(PyExc_TypeError, name, std::string("expected an int, got '") + py::type_name(obj) + "'");
  }
  if (PyFloat_Check(obj)) {
    double d = py::float_value(obj);
    // The bound is 2^63, exact as a double. It is itself too large for int64, hence >=, while
    // -2^63 still fits, hence <. The test must precede the cast, which is undefined outside the
    // range; the cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
      return argument_fail(PyExc_ValueError, name, "expected a finite step within the 64-bit range");
    }
    *out = static_cast<int64_t>(d);
    return true;
  }
  // Ints skip the detour through double, which would round values beyond 2^53. Other objects,
  // numpy integers for example, are converted by their own int conversion.
  PyObject* i = PyLong_Check(obj) ? Py_NewRef(obj) : PyNumber_Long(obj);
  if (i == nullptr) return py::argument_error(name);
  long long v = PyLong_AsLongLong(i);
  Py_DECREF(i);
  // -1 is a valid step as well as the error value, so the exception state decides.
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return argument_fail(PyExc_ValueError, name, "the step does not fit in 64 bits");
    }
    return py::argument_error(name);
  }
  *out = v;
  return true;
}

bool to_walltime(PyObject* obj, const char* name, std::optional<double>* out) {
  // A missing argument and None both give an empty optional. If the conversion below fails, *out
  // keeps its old value.
  if (obj == nullptr || obj == Py_None) {
    out->reset();
    return true;
  }
  double d;
  if (!to_number(obj, name, &d)) return false;
  *out = d;
  return true;
}

}  // namespace plotwick::tb_native
