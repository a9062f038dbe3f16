// The extension plotwick_tb._native: the per-call paths of plotwick_tb's
// writer and the column readers. Each part adds its functions and types to
// the module here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace plotwick::tb_native {

// Each returns false with an exception set.
bool add_writer(PyObject* module);
bool add_readers(PyObject* module);
bool add_hparams(PyObject* module);
bool add_embedding(PyObject* module);
bool add_follow(PyObject* module);
bool add_images(PyObject* module);

}  // namespace plotwick::tb_native
