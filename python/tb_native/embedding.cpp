// The projector's files for add_embedding: tensors.tsv and the sprite PNG,
// built from arrays converted as the writer converts them. Both run without
// the interpreter lock; the core builders return errors instead of throwing.
#include "core/embedding.h"

#include <string>

#include "python/common/errors.h"
#include "python/tb_native/convert.h"
#include "python/tb_native/native.h"

namespace plotwick::tb_native {

namespace {

// Finishes both functions once the interpreter lock is held again, as it makes Python objects. An
// I/O failure becomes OSError and any other a ValueError naming the argument; in both cases the
// text gathered in `out` is dropped.
PyObject* to_bytes_or_raise(const Result<Unit, Error>& r, const std::string& out, const char* name) {
  if (!r) {
    if (r.error().kind() == Error::Kind::Io) return py::raise_os_error(r.error().io());
    argument_fail(PyExc_ValueError, name, r.error().display());
    return nullptr;
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// _tensors_tsv(mat, /): the rows of a 2-D array as tensors.tsv holds them.
PyObject* tensors_tsv(PyObject*, PyObject* mat) {
  return py::call_guarded([&]() -> PyObject* {
    NumArray a;
    // Runs inside to_array, before the elements are copied. A 1000 by 50 matrix has count 50000,
    // so 1,200,000 bytes must be available for its text.
    auto check = [](const NumArray& arr) {
      if (arr.shape.size() != 2) {
        return argument_fail(PyExc_ValueError, "mat",
                             "expected a 2-D matrix (a row per data point), got shape " + arr.shape_text());
      }
      // Up to 24 bytes of text per number.
      return check_size(arr.count, 24, "mat");
    };
    if (!to_array(mat, "mat", &a, check)) return nullptr;
    // Every kind other than 'b' and 'f' is written as integers, signed or unsigned.
    const auto text = a.kind == 'b'   ? embedding::NumberText::kBool
                      : a.kind == 'f' ? embedding::NumberText::kFloat
                                      : embedding::NumberText::kInt;
    // Reading shape[0] and shape[1] relies on the check above having refused anything but two
    // dimensions.
    const auto rows = static_cast<size_t>(a.shape[0]);
    const auto cols = static_cast<size_t>(a.shape[1]);
    std::string out;
    // Declared outside the unlocked block so that the outcome outlives it: errors may only be
    // raised after the lock is taken back.
    Result<Unit, Error> r = Unit{};
    {
      py::GilReleased unlocked;
      r = a.visit([&](auto* p) { return embedding::append_tsv(out, p, rows, cols, text); });
    }
    return to_bytes_or_raise(r, out, "mat");
  });
}

// _sprite_png(label_img, /): the sprite of NCHW label images as a PNG.
PyObject* sprite_png(PyObject*, PyObject* label_img) {
  return py::call_guarded([&]() -> PyObject* {
    NumArray a;
    auto check = [](const NumArray& arr) {
      // The dimension count is tested first, so shape[1] is read only when there are four
      // dimensions.
      if (arr.shape.size() != 4 || (arr.shape[1] != 1 && arr.shape[1] != 3)) {
        return argument_fail(
            PyExc_ValueError, "label_img",
            "expected images of shape (N, C, H, W) with 1 or 3 channels, got shape " + arr.shape_text());
      }
      const auto l = embedding::sprite_layout(static_cast<size_t>(arr.shape[0]), static_cast<size_t>(arr.shape[2]),
                                              static_cast<size_t>(arr.shape[3]));
      // Keeps width * height * 4 from wrapping, which would let a huge sprite pass check_size as a
      // small one. With a 64-bit size_t and a width of 2^32 the limit is 2^30 - 1, so a height of
      // 2^30, whose product would be exactly 2^64, is refused. The zero test guards the division.
      if (l.width != 0 && l.height > SIZE_MAX / 4 / l.width) {
        return argument_fail(PyExc_ValueError, "label_img", "the sprite is too large, shape " + arr.shape_text());
      }
      return check_size(l.width * l.height, 4, "label_img");
    };
    if (!to_array(label_img, "label_img", &a, check)) return nullptr;
    const auto n = static_cast<size_t>(a.shape[0]);
    const auto c = static_cast<size_t>(a.shape[1]);
    const auto h = static_cast<size_t>(a.shape[2]);
    const auto w = static_cast<size_t>(a.shape[3]);
    // Only unsigned 8-bit elements go in unscaled; bool, signed 8-bit, wider integers and floats
    // are all passed with scale set.
    const bool bytes = a.kind == 'u' && a.itemsize == 1;
    std::string out;
    Result<Unit, Error> r = Unit{};
    {
      py::GilReleased unlocked;
      r = a.visit([&](auto* p) { return embedding::append_sprite_png(out, p, n, c, h, w, /*scale=*/!bytes); });
    }
    return to_bytes_or_raise(r, out, "label_img");
  });
}

// Function objects keep pointers into this table, so it has to stay static; the null entry ends
// it.
PyMethodDef g_functions[] = {
    {"_tensors_tsv", tensors_tsv, METH_O,
     "_tensors_tsv(mat, /)\n--\n\nThe rows of a 2-D array as the projector's tensors.tsv holds them."},
    {"_sprite_png", sprite_png, METH_O,
     "_sprite_png(label_img, /)\n--\n\nThe sprite of (N, C, H, W) label images as a PNG."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_embedding(PyObject* module) { return PyModule_AddFunctions(module, g_functions) == 0; }

}  // namespace plotwick::tb_native
