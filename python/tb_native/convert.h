// Python values to numbers and arrays for the writer, without numpy: the
// buffer protocol, torch tensors through .detach().cpu().numpy(), __array__,
// nested lists and tuples, and plain numbers. Each function reports failure as
// false with a TypeError or ValueError that names the argument.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plotwick::tb_native {

// How the elements are stored, in C order, at NumArray::data.
enum class Storage : uint8_t { kBool, kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

// A real-valued array. `kind` and `itemsize` are the dtype as numpy would see
// it ('b' bool, 'i' signed, 'u' unsigned, 'f' float), which decides scaling;
// the storage may be wider (a list of ints is stored as doubles).
class NumArray {
 public:
  NumArray() = default;
  ~NumArray();
  NumArray(const NumArray&) = delete;
  NumArray& operator=(const NumArray&) = delete;

  char kind = 'f';
  int itemsize = 8;
  Storage storage = Storage::kF64;
  std::vector<Py_ssize_t> shape;
  const void* data = nullptr;
  size_t count = 0;  // the product of shape

  std::string shape_text() const;  // "(2, 3)"
  // Element i as a double.
  double at(size_t i) const;
  // Calls f(const T* data) with the storage's element type.
  template <class F>
  decltype(auto) visit(F&& f) const;

  // Internal: what keeps `data` alive.
  Py_buffer view{};
  bool has_view = false;
  std::vector<unsigned char> owned;
};

// What the caller checks of an array's kind and shape before its elements
// are copied (a strided view may describe far more elements than memory
// holds); returns false with an exception set.
using ArrayCheck = std::function<bool(const NumArray&)>;

// Fills `out` from `obj`. Refuses complex, object and non-native-order
// dtypes, ragged lists, arrays that `check` refuses, and arrays whose copy
// would not fit in memory.
bool to_array(PyObject* obj, const char* name, NumArray* out, const ArrayCheck& check = {});

// One number from `obj`: a Python number, or any array of exactly one element.
bool to_number(PyObject* obj, const char* name, double* out);

// global_step as torch takes it: int(global_step); None is 0.
bool to_step(PyObject* obj, const char* name, int64_t* out);

// None, or seconds as a float.
bool to_walltime(PyObject* obj, const char* name, std::optional<double>* out);

// Sets `type` with "argument '<name>': <what>" and returns false.
bool argument_fail(PyObject* type, const char* name, const std::string& what);

// ValueError unless `bytes` of new memory can be taken: refuses sizes above
// the machine's physical memory before anything is allocated.
bool check_size(size_t count, size_t elem_size, const char* name);

template <class F>
decltype(auto) NumArray::visit(F&& f) const {
  switch (storage) {
    case Storage::kBool:
    case Storage::kU8: return f(static_cast<const uint8_t*>(data));
    case Storage::kI8: return f(static_cast<const int8_t*>(data));
    case Storage::kI16: return f(static_cast<const int16_t*>(data));
    case Storage::kI32: return f(static_cast<const int32_t*>(data));
    case Storage::kI64: return f(static_cast<const int64_t*>(data));
    case Storage::kU16: return f(static_cast<const uint16_t*>(data));
    case Storage::kU32: return f(static_cast<const uint32_t*>(data));
    case Storage::kU64: return f(static_cast<const uint64_t*>(data));
    case Storage::kF32: return f(static_cast<const float*>(data));
    case Storage::kF64: break;
  }
  return f(static_cast<const double*>(data));
}

}  // namespace plotwick::tb_native
