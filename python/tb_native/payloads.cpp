#include "python/tb_native/payloads.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/wav.h"
#include "python/common/args.h"

namespace plotwick::tb_native {

namespace {

// torch's conversion: uint8 as it is; any other dtype as float32 times 255,
// clipped to 0..255 and truncated (NaN gives 0).
template <class T>
uint8_t to_pixel(T v, bool is_u8) {
  if (is_u8) return static_cast<uint8_t>(v);
  float f = static_cast<float>(v) * 255.0f;
  if (!(f > 0.0f)) return 0;
  return f >= 255.0f ? 255 : static_cast<uint8_t>(f);
}

}  // namespace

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

// The image in `a` laid out by `formats` (a permutation of HW, CHW or NCHW):
// checked before any element is copied.
bool image_geometry(const NumArray& a, PyObject* formats_obj, Geometry* g) {
  std::string_view given;
  if (!py::to_text(formats_obj, "dataformats", &given)) return false;
  std::string f(given);
  for (char& c : f) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  std::string sorted = f;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != "HW" && sorted != "CHW" && sorted != "CHNW") {
    return argument_fail(PyExc_ValueError, "dataformats",
                         "expected a permutation of HW, CHW or NCHW, got '" + std::string(given) + "'");
  }
  if (a.shape.size() != f.size()) {
    return argument_fail(PyExc_ValueError, "img_tensor",
                         "dataformats '" + std::string(given) + "' needs " + std::to_string(f.size()) +
                             " dimensions, got shape " + a.shape_text());
  }
  const size_t nd = f.size();
  std::vector<size_t> stride(nd, 1);
  for (size_t d = nd - 1; d > 0; --d) stride[d - 1] = stride[d] * static_cast<size_t>(a.shape[d]);
  auto dim = [&](char c, size_t* size, size_t* st) {
    size_t pos = f.find(c);
    *size = pos == std::string::npos ? 1 : static_cast<size_t>(a.shape[pos]);
    *st = pos == std::string::npos ? 0 : stride[pos];
  };
  dim('N', &g->n, &g->sn);
  dim('C', &g->c, &g->sc);
  dim('H', &g->h, &g->sh);
  dim('W', &g->w, &g->sw);
  if (g->n == 0 || g->h == 0 || g->w == 0 || g->c == 0) {
    return argument_fail(PyExc_ValueError, "img_tensor", "expected no empty dimension, got shape " + a.shape_text());
  }
  if (nd == 4 ? (g->c != 1 && g->c != 3) : g->c > 4) {
    return argument_fail(
        PyExc_ValueError, "img_tensor",
        std::string(nd == 4 ? "a batch of images needs 1 or 3 channels" : "an image needs 1 to 4 channels") +
            ", got shape " + a.shape_text() + " with dataformats '" + std::string(given) + "'");
  }
  g->formats = f;
  g->out_c = g->c == 1 ? 3 : g->c;
  g->cols = std::min<size_t>(g->n, 8);
  const size_t rows = (g->n + g->cols - 1) / g->cols;
  constexpr size_t kMax = 0x7fffffff;
  if (g->h > kMax / rows || g->w > kMax / g->cols) {
    return argument_fail(PyExc_ValueError, "img_tensor",
                         "the image is larger than PNG allows, shape " + a.shape_text());
  }
  g->out_h = g->h * rows;
  g->out_w = g->w * g->cols;
  if (g->out_w > SIZE_MAX / g->out_c / g->out_h) {
    return argument_fail(PyExc_ValueError, "img_tensor", "the image is too large, shape " + a.shape_text());
  }
  return check_size(g->out_h * g->out_w * g->out_c, 1, "img_tensor");
}

// HWC pixels: one channel repeated into RGB, a batch tiled into a grid of at
// most 8 columns (torch's make_grid).
void fill_pixels(const NumArray& a, const Geometry& g, Pixels* out) {
  out->height = static_cast<uint32_t>(g.out_h);
  out->width = static_cast<uint32_t>(g.out_w);
  out->channels = static_cast<int>(g.out_c);
  const bool is_u8 = a.kind == 'u' && a.itemsize == 1;
  if (is_u8 && g.formats == "HWC" && g.c == g.out_c) {
    const auto* p = static_cast<const uint8_t*>(a.data);
    out->data.assign(p, p + a.count);
    return;
  }
  out->data.assign(g.out_h * g.out_w * g.out_c, 0);
  a.visit([&](auto* p) {
    for (size_t i = 0; i < g.n; ++i) {
      const size_t y0 = (i / g.cols) * g.h;
      const size_t x0 = (i % g.cols) * g.w;
      for (size_t y = 0; y < g.h; ++y) {
        uint8_t* dst = out->data.data() + ((y0 + y) * g.out_w + x0) * g.out_c;
        const size_t row = i * g.sn + y * g.sh;
        for (size_t x = 0; x < g.w; ++x) {
          const size_t at = row + x * g.sw;
          for (size_t ch = 0; ch < g.out_c; ++ch) *dst++ = to_pixel(p[at + (g.c == 1 ? 0 : ch * g.sc)], is_u8);
        }
      }
    }
  });
}

// torch's samples: float32 scaled in float32, other numbers in double, both
// clipped and truncated; int16 taken as PCM as it is. Shape (L,) or anything
// that squeezes to it is mono; (2, L) is stereo.
bool to_pcm(const NumArray& a, std::vector<int16_t>* out, uint16_t* channels) {
  std::vector<Py_ssize_t> squeezed;
  for (Py_ssize_t d : a.shape) {
    if (d != 1) squeezed.push_back(d);
  }
  if (a.count == 0)
    return argument_fail(PyExc_ValueError, "snd_tensor", "expected at least one sample, got shape " + a.shape_text());
  if (a.count == 1 && !a.shape.empty()) squeezed.assign(1, 1);
  const bool mono = squeezed.size() == 1;
  const bool stereo = squeezed.size() == 2 && squeezed[0] == 2;
  if (!mono && !stereo) {
    return argument_fail(PyExc_ValueError, "snd_tensor",
                         "expected samples of shape (L,), (1, L) or (2, L), got shape " + a.shape_text());
  }
  if (!check_size(a.count, sizeof(int16_t), "snd_tensor")) return false;
  *channels = stereo ? 2 : 1;
  const size_t frames = a.count / *channels;
  out->resize(a.count);
  const bool pcm = a.kind == 'i' && a.itemsize == 2 && a.storage == Storage::kI16;
  a.visit([&](auto* p) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    for (size_t ch = 0; ch < *channels; ++ch) {
      for (size_t i = 0; i < frames; ++i) {
        T v = p[ch * frames + i];
        int16_t s;
        if constexpr (std::is_same_v<T, float>) {
          s = to_i16(v);
        } else if constexpr (std::is_same_v<T, int16_t>) {
          s = pcm ? v : double_to_i16(static_cast<double>(v));
        } else {
          s = double_to_i16(static_cast<double>(v));
        }
        (*out)[i * *channels + ch] = s;
      }
    }
  });
  return true;
}

}  // namespace plotwick::tb_native
