#include "python/common/errors.h"

#include <unistd.h>

#include <cerrno>

namespace plotwick::py {

namespace {

PyObject* os_error_class(int code) {
  switch (code) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case EINTR: return PyExc_InterruptedError;
    case EAGAIN: return PyExc_BlockingIOError;
    case EEXIST: return PyExc_FileExistsError;
    case EPIPE: return PyExc_BrokenPipeError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    default: return PyExc_OSError;
  }
}

// Straight to file descriptor 2; gives up quietly when it fails.
void write_stderr(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void log_write_error(const std::optional<std::string>& path, const Error& error) {
  std::string line = "error logging to ";
  line += path ? "Some(" + debug_path(*path) + ")" : std::string("None");
  line += ": ";
  line += error.debug();
  line += '\n';
  write_stderr(line);
}

PyObject* raise_text(PyObject* type, const std::string& text) {
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message != nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  return nullptr;
}

PyObject* to_python_error(const Error& error) { return raise_text(PyExc_ValueError, error.display()); }

PyObject* raise_os_error(const IoError& error) {
  return raise_text(os_error_class(error.is_os() ? error.code() : 0), error.display());
}

}  // namespace plotwick::py
