// The payloads of add_histogram, add_image(s) and add_audio taken from a
// converted array, checked as torch checks them. Each bool function reports
// failure as false with a TypeError or ValueError naming the argument.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "python/tb_native/convert.h"

namespace plotwick::tb_native {

// The elements as doubles.
bool to_doubles(const NumArray& a, std::vector<double>* out, const char* name);

// numpy's edges for a named rule ("auto", "fd", ...): numpy.histogram_bin_edges
// of `values` (numpy is imported here, and only here).
bool numpy_edges(PyObject* values, PyObject* bins, std::vector<double>* out);

// The image in `a` laid out by `formats` (a permutation of HW, CHW or NCHW):
// checked, and the output's size checked against memory, before any element
// is copied.
bool image_geometry(const NumArray& a, PyObject* formats_obj, arrays::Geometry* g);

// Samples as 16-bit PCM, channels interleaved (arrays::to_pcm).
bool to_pcm(const NumArray& a, std::vector<int16_t>* out, uint16_t* channels);

}  // namespace plotwick::tb_native
