#include "python/common/zlib_codec.h"

#include <cstring>
#include <vector>

#include "core/zlib_stream.h"
#include "python/common/errors.h"

namespace plotwick::py {

namespace {

using zlib_stream::Status;

// The failure of the Python call just made, cleared: no Python caller is
// there to receive it, core reports the status instead.
Status failed() noexcept {
  const bool memory = PyErr_ExceptionMatches(PyExc_MemoryError);
  PyErr_Clear();
  return memory ? Status::kNoMemory : Status::kBadData;
}

// A read-only memoryview of the caller's bytes, so that zlib reads them in place.
PyObject* view_of(const uint8_t* data, size_t n) noexcept {
  return PyMemoryView_FromMemory(const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<Py_ssize_t>(n),
                                 PyBUF_READ);
}

Status compress(const uint8_t* data, size_t n, int level, std::vector<uint8_t>& out) noexcept {
  if (n > static_cast<size_t>(PY_SSIZE_T_MAX)) return Status::kNoMemory;
  GilHeld gil;  // declared first: the references below are dropped with the lock held
  Ref zlib(PyImport_ImportModule("zlib"));
  if (!zlib) return PyErr_Clear(), Status::kUnavailable;
  Ref view(view_of(data, n));
  if (!view) return failed();
  Ref packed(PyObject_CallMethod(zlib.get(), "compress", "Oi", view.get(), level));
  if (!packed) return failed();
  char* bytes = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(packed.get(), &bytes, &len) < 0) return failed();
  try {
    out.assign(bytes, bytes + len);
  } catch (...) {  // std::bad_alloc; nothing may unwind into core from here
    return Status::kNoMemory;
  }
  return Status::kOk;
}

Status decompress(const uint8_t* data, size_t n, uint8_t* out, size_t size) noexcept {
  if (n > static_cast<size_t>(PY_SSIZE_T_MAX) || size >= static_cast<size_t>(PY_SSIZE_T_MAX)) {
    return Status::kNoMemory;
  }
  GilHeld gil;
  Ref zlib(PyImport_ImportModule("zlib"));
  if (!zlib) return PyErr_Clear(), Status::kUnavailable;
  Ref inflater(PyObject_CallMethod(zlib.get(), "decompressobj", nullptr));
  if (!inflater) return failed();
  Ref view(view_of(data, n));
  if (!view) return failed();
  // At most one byte more than expected: a stream that inflates to more is
  // refused without inflating it all.
  Ref raw(PyObject_CallMethod(inflater.get(), "decompress", "On", view.get(), static_cast<Py_ssize_t>(size) + 1));
  if (!raw) return failed();
  Ref eof(PyObject_GetAttrString(inflater.get(), "eof"));
  if (!eof) return failed();
  const int ended = PyObject_IsTrue(eof.get());
  if (ended < 0) return failed();
  char* bytes = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(raw.get(), &bytes, &len) < 0) return failed();
  if (!ended || static_cast<size_t>(len) != size) return Status::kBadData;
  if (size > 0) std::memcpy(out, bytes, size);
  return Status::kOk;
}

const zlib_stream::Codec kCodec{"zlib module", compress, decompress};

}  // namespace

void install_zlib_codec() noexcept { zlib_stream::set_codec(&kCodec); }

}  // namespace plotwick::py
