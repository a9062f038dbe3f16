// decode_png: an image summary's PNG as pixels, decoded by core/png_decode
// without the interpreter lock.
#include <optional>

#include "core/png_decode.h"
#include "python/common/errors.h"
#include "python/tb_native/native.h"

namespace plotwick::tb_native {

namespace {

PyObject* decode_png(PyObject* /*module*/, PyObject* arg) {
  return py::call_guarded([&]() -> PyObject* {
    // Held for the whole call, so the bytes stay in place while other threads run. It is declared
    // outside the unlocked block and so is released with the lock held.
    py::BufferView buffer;
    if (!buffer.get(arg, PyBUF_SIMPLE)) return nullptr;
    // Starts empty because the result is made inside the unlocked block but read after it.
    std::optional<Result<DecodedPng, Error>> decoded;
    {
      py::GilReleased unlocked;
      const Py_buffer& view = buffer.view();
      // The qualified name selects the core decoder; unqualified, it would find this function.
      decoded.emplace(plotwick::decode_png(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)));
    }
    if (!*decoded) return py::to_python_error(Error(std::move(*decoded).error()));
    const DecodedPng& png = decoded->value();
    // y# copies the pixels into a new bytes object: a 2 by 3 RGB image gives (2, 3, 3, 18 bytes).
    return Py_BuildValue("(IIiy#)", png.height, png.width, png.channels,
                         reinterpret_cast<const char*>(png.pixels.data()),
                         static_cast<Py_ssize_t>(png.pixels.size()));
  });
}

PyMethodDef g_methods[] = {
    {"decode_png", decode_png, METH_O,
     "decode_png(data, /)\n--\n\n"
     "Decodes a bytes-like PNG of 8-bit grey, grey and alpha, RGB or RGBA samples, not interlaced, into\n"
     "(height, width, channels, pixels as bytes). ValueError for anything else; the message starts with\n"
     "'unsupported PNG' for a valid PNG of another form."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_images(PyObject* module) { return PyModule_AddFunctions(module, g_methods) == 0; }

}  // namespace plotwick::tb_native
