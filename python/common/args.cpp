/*
 * Binds the arguments of a Python call to parameter slots and converts single arguments to C++
 * values. Both bind functions follow the same path: check the positional count, make sure the
 * names are interned, fill the slots by position, place the keywords, then look for required slots
 * still null. The interned names are kept in the Params and shared by later calls. The converters
 * send their failures through argument_error, which puts the argument's name into a plain
 * TypeError.
 */
#include "python/common/args.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace plotwick::py {

// ---- argument binding ----

static bool intern_names(const Params& p) {
  // Slot 0 stands for the whole cache. A failure part way clears the slots filled so far, so the
  // next call starts again instead of trusting a partial cache.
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
  // With no optional parameters the text gives one number; otherwise it gives a range, such as
  // "takes from 1 to 3 positional arguments but 4 were given".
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
  // A filled slot means the parameter already came by position or through an earlier keyword,
  // which is why the slots must be set, null included, before any keyword is bound.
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
    // With three missing, the third name gets ", " and then "and ", giving 'a', 'b', and 'c'. With
    // two, the separator is a single space, giving 'a' and 'b'.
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
  // The count check comes first because the loop below copies at most p.count values and would
  // silently drop extra ones. Interning must be done before bind_keyword compares against the
  // cache.
  if (!check_positional(p, nargs) || !intern_names(p)) return false;
  for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t nkw = tuple_size(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // Keyword values follow the positional ones in args: with nargs 2, the first name in kwnames
      // belongs to args[2].
      if (!bind_keyword(p, tuple_item(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_missing(p, out);
}

bool bind_tuple(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = tuple_size(args);
  if (!check_positional(p, nargs) || !intern_names(p)) return false;
  for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < nargs ? tuple_item(args, i) : nullptr;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    // PyDict_Next hands out borrowed references, so the slots own nothing here either; the values
    // stay alive through kwargs.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(p, key, value, out)) return false;
    }
  }
  return check_missing(p, out);
}

// ---- argument conversion ----

bool argument_error(const char* name) {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  // A fetched value may still be a bare message or null; normalizing makes it an exception
  // instance whose str() is the text to prefix.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  // If str() itself failed, its exception is already pending and is left as the one reported.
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
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'str'", type_name(obj).c_str());
    return argument_error(name);
  }
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  // A str with lone surrogates has no UTF-8 form; the resulting UnicodeEncodeError is not a
  // TypeError, so argument_error lets it through unchanged.
  if (data == nullptr) return argument_error(name);
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool as_double(PyObject* obj, double* out) {
  if (PyFloat_CheckExact(obj)) {
    *out = float_value(obj);
    return true;
  }
  double d = PyFloat_AsDouble(obj);
  // -1.0 is also a legitimate result, so only a pending exception tells failure apart.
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
    // v is a plain integer by now, so the temporary can go before the error check; an overflow
    // leaves its exception pending for that check.
    Py_DECREF(index);
  }
  if (v == -1 && PyErr_Occurred()) return argument_error(name);
  *out = static_cast<int64_t>(v);
  return true;
}

bool to_u32(PyObject* obj, const char* name, uint32_t* out) {
  int64_t v = 0;  // set by to_i64 on success; GCC cannot tell after inlining
  if (!to_i64(obj, name, &v)) return false;
  // 4294967295 is accepted, -1 and 4294967296 are refused here. Values beyond 64 bits have already
  // failed in to_i64 with the interpreter's own overflow text.
  if (v < 0 || v > int64_t{UINT32_MAX}) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace plotwick::py
