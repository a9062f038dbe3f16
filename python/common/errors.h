// Turning core errors and C++ exceptions into Python exceptions. Every
// function that returns a pointer reports failure as nullptr with a Python
// exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "python/common/compat.h"

namespace plotwick::py {

// Sets an exception of class `type` whose single argument is `text` (UTF-8)
// and returns nullptr.
PyObject* raise_text(PyObject* type, const std::string& text);

// Sets ValueError(error.display()) and returns nullptr. The way a core
// Error reaches Python as an exception, but for plotwick_tb's failed writes
// (raise_os_error_at).
PyObject* to_python_error(const Error& error);

// Sets the OSError subclass that matches the error number (OSError itself
// for a fixed failure), with the error's text as its only argument, so that
// errno, strerror and filename stay None. Returns nullptr.
PyObject* raise_os_error(const IoError& error);

// Sets OSError(errno, strerror, filename) as Python's own file calls raise it
// (OSError's constructor picks the subclass for the number), naming `path`
// (bytes, decoded as os.fsdecode does). A fixed failure of the I/O layer is
// OSError(EIO, its text, filename), but a NUL in a path is ValueError, as
// open() has it. Returns nullptr.
PyObject* raise_os_error_at(const IoError& error, std::string_view path);

// The "log" error policy of the writers: one line straight to file
// descriptor 2, bypassing sys.stderr ("error logging to Some(<path>): <debug
// text>", or None in place of Some(...) for a writer with no file). A failing
// stderr is not an error of the write being reported.
void log_write_error(const std::optional<std::string>& path, const Error& error);

// Sets the Python exception for the C++ exception being handled (call only
// inside a catch block): MemoryError for an allocation that failed or a size
// no container can hold, OSError for a system error, RuntimeError for any
// other (a fault of ours). Returns nullptr.
PyObject* raise_current_exception() noexcept;

// Runs an entry point's body, turning a C++ exception into a Python one
// (none may cross into the interpreter).
template <class F>
PyObject* call_guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_exception();
  }
}

// Releases the interpreter lock for its lifetime and takes it back when it
// ends, by unwinding too: an exception thrown inside reaches call_guarded
// with the lock held. The one way native code here runs without the lock.
class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Holds the interpreter lock for its lifetime, in any thread, whether or not
// the thread already held it: for callbacks that core makes with the lock released.
class GilHeld {
 public:
  GilHeld() noexcept : state_(PyGILState_Ensure()) {}
  ~GilHeld() { PyGILState_Release(state_); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// An owned reference, released when it goes out of scope.
class Ref {
 public:
  explicit Ref(PyObject* p = nullptr) noexcept : p_(p) {}
  ~Ref() { Py_XDECREF(p_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  PyObject* p_;
};

// A buffer view of an object, released when it goes out of scope.
class BufferView {
 public:
  BufferView() = default;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  // PyObject_GetBuffer; false with the exception set.
  bool get(PyObject* obj, int flags) {
    held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
    return held_;
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The writers' error policy for failed writes (construction failures are
// raised whatever it says).
enum class OnError : uint8_t { Raise, Log };

// "raise" or "log"; anything else sets ValueError("on_error can only be
// 'raise' or 'log', got '<given>'") and returns false.
bool parse_on_error(std::string_view text, PyObject* given, OnError* out);

// A new reference to None when `status` holds, or when the policy is Log
// (after log_write_error); otherwise nullptr with ValueError set.
PyObject* handle_write_status(OnError policy, const std::optional<std::string>& path, const Status& status);

}  // namespace plotwick::py
