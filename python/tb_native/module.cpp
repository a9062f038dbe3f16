/*
 * Builds the extension module on import: creates it, installs the zlib codec, then has each part
 * add its functions in turn. The chain of tests stops at the first step that fails; its exception
 * becomes the import's error and the partly filled module is released.
 */
#include "core/zlib_stream.h"
#include "python/common/zlib_codec.h"
#include "python/tb_native/native.h"

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "plotwick_tb._native",
    "Native paths of plotwick_tb.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  plotwick::py::install_zlib_codec();
  // What PNG's deflate runs on: "libdeflate", or "zlib module" in a build without it.
  if (PyModule_AddStringConstant(module, "_deflate", plotwick::zlib_stream::backend()) < 0 ||
      !plotwick::tb_native::add_writer(module) || !plotwick::tb_native::add_readers(module) ||
      !plotwick::tb_native::add_hparams(module) || !plotwick::tb_native::add_embedding(module) ||
      !plotwick::tb_native::add_follow(module) || !plotwick::tb_native::add_images(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
