#include "python/tb_native/native.h"

namespace plotwick::tb_native {

bool add_writer(PyObject*) { return true; }

}  // namespace plotwick::tb_native
