/*
 * Turns converted arrays into what the summaries need: doubles, histogram edges, an image layout
 * or PCM samples. Edges go through numpy and return by way of to_array and to_doubles, while
 * images and audio are left to the core array code, whose errors become ValueErrors here.
 */
#include "python/tb_native/payloads.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "python/common/args.h"

namespace plotwick::tb_native {


// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
bool to_doubles(const NumArray& a, std::vector<double>* out, const char* name) {
  if (!check_size(a.count, sizeof(double), name)) return false;
  out->resize(a.count);
  a.visit([&](auto* p) {
    for (size_t i = 0; i < a.count; ++i) (*out)[i] = static_cast<double>(p[i]);
  });
  return true;
}

// numpy's edges for a named rule ("auto", "fd", ...): numpy.histogram_bin_edges.
bool numpy_edges(PyObject* values, PyObject* bins, std::vector<double>* out) {
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) return false;
  PyObject* flat = PyObject_CallMethod(numpy, "asarray", "Os", values, "float64");
  PyObject* edges = flat ? PyObject_CallMethod(numpy, "histogram_bin_edges", "OO", flat, bins) : nullptr;
  Py_DECREF(numpy);
  Py_XDECREF(flat);
  if (edges == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      // numpy's own text, with the argument named as for every other error.
      PyObject *type, *value, *tb;
      // Fetching clears the error and hands over three references, all released below. If taking
      // the text fails, that newer exception stands instead.
      PyErr_Fetch(&type, &value, &tb);
      PyObject* text = value ? PyObject_Str(value) : nullptr;
      if (text) PyErr_Format(PyExc_ValueError, "argument 'bins': %U", text);
      Py_XDECREF(text);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      return false;
    }
    return py::argument_error("bins");
  }
  NumArray a;
  bool ok = to_array(edges, "bins", &a) && to_doubles(a, out, "bins");
  Py_DECREF(edges);
  return ok;
}

namespace {

// Returns false, so callers can return its result directly.
bool refused(const arrays::ArgError& e) { return argument_fail(PyExc_ValueError, e.name, e.text); }

}  // namespace

bool image_geometry(const NumArray& a, PyObject* formats_obj, arrays::Geometry* g) {
  std::string_view given;
  if (!py::to_text(formats_obj, "dataformats", &given)) return false;
  auto made = arrays::image_geometry(a, given);
  if (!made) return refused(made.error());
  *g = std::move(made).value();
  // Needs the finished geometry, so `g` is already filled when this refuses the size.
  return check_size(g->out_bytes(), 1, "img_tensor");
}

bool to_pcm(const NumArray& a, std::vector<int16_t>* out, uint16_t* channels) {
  auto done = arrays::to_pcm(a, out, channels);
  return done ? true : refused(done.error());
}

}  // namespace plotwick::tb_native
