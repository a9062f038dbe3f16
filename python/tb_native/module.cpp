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
  if (!plotwick::tb_native::add_writer(module) || !plotwick::tb_native::add_readers(module) ||
      !plotwick::tb_native::add_hparams(module) || !plotwick::tb_native::add_embedding(module) ||
      !plotwick::tb_native::add_follow(module) || !plotwick::tb_native::add_images(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
