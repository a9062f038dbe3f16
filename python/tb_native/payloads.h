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

// HWC pixels ready for the PNG encoder.
struct Pixels {
  std::vector<uint8_t> data;
  uint32_t height = 0;
  uint32_t width = 0;
  int channels = 0;
};

// Where each of N, C, H and W lies in the array, and the output's size.
struct Geometry {
  std::string formats;    // upper case
  size_t n, c, h, w;      // sizes (1 for a missing letter)
  size_t sn, sc, sh, sw;  // element strides in C order (0 for a missing letter)
  size_t out_c, cols, out_h, out_w;
};

// The image in `a` laid out by `formats` (a permutation of HW, CHW or NCHW):
// checked before any element is copied.
bool image_geometry(const NumArray& a, PyObject* formats_obj, Geometry* g);

// HWC pixels: torch's scaling, one channel repeated into RGB, a batch tiled
// into a grid of at most 8 columns (torch's make_grid).
void fill_pixels(const NumArray& a, const Geometry& g, Pixels* out);

// Samples as 16-bit PCM, channels interleaved: shape (L,) or anything that
// squeezes to it is mono, (2, L) stereo.
bool to_pcm(const NumArray& a, std::vector<int16_t>* out, uint16_t* channels);

}  // namespace plotwick::tb_native
