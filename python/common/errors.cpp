/*
 * Turns C++ failures into pending Python exceptions, or into one line on standard error when the
 * policy is to log. The raising functions return null, so a caller can return their result
 * directly to the interpreter. handle_write_status picks between the two outcomes for a finished
 * write, and raise_current_exception translates whatever a catch block is holding, sending system
 * errors on through raise_os_error.
 */
#include "python/common/errors.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace plotwick::py {

namespace {

// Several codes may share a class, as EACCES and EPERM do; a code not listed, 0 included, gives
// plain OSError.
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
    // write may take only part of the line, so each pass continues from the bytes already written;
    // an interrupted call is simply repeated.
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
  // With "replace", bytes that are not UTF-8 become U+FFFD, so a badly encoded text does not hide
  // the error being reported. If decoding still fails, say for lack of memory, that exception
  // stays pending.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message != nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  return nullptr;
}

PyObject* to_python_error(const Error& error) { return raise_text(PyExc_ValueError, error.display()); }

PyObject* raise_os_error(const IoError& error) {
  // An error without an OS code passes 0 and so ends up as OSError.
  return raise_text(os_error_class(error.is_os() ? error.code() : 0), error.display());
}

PyObject* raise_os_error_at(const IoError& error, std::string_view path) {
  if (!error.is_os() && error.kind() == IoKind::InvalidInput) return raise_text(PyExc_ValueError, error.display());
  // The OSError constructor below needs some number, so errors without an OS code borrow EIO but
  // keep their own text.
  const int code = error.is_os() ? error.code() : EIO;
  const std::string text = error.is_os() ? os_error_message(code) : error.display();
  Ref filename(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!filename) return nullptr;
  Ref strerror(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!strerror) return nullptr;
  Ref exc(PyObject_CallFunction(PyExc_OSError, "iOO", code, strerror.get(), filename.get()));
  // Calling OSError with an errno may build a subclass, such as FileNotFoundError for ENOENT, so
  // the type to raise is taken from the instance.
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* raise_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so this must be called from inside a catch block; with
    // none active, the bare throw ends the process. The specific handlers must stay ahead of
    // std::exception, which would otherwise catch them all.
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::system_error& e) {
    // Only values of these two categories are errno codes; a number from another category would
    // name an unrelated error, so it becomes 0 and then EIO.
    const int code = e.code().category() == std::generic_category() || e.code().category() == std::system_category()
                         ? e.code().value()
                         : 0;
    return raise_os_error(code != 0 ? IoError::os(code) : IoError::os(EIO));
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    return nullptr;
  }
}

bool parse_on_error(std::string_view text, PyObject* given, OnError* out) {
  if (text == "raise") {
    *out = OnError::Raise;
  } else if (text == "log") {
    *out = OnError::Log;
  } else {
    // The message shows the caller's own str object, and *out keeps its previous value.
    PyErr_Format(PyExc_ValueError, "on_error can only be 'raise' or 'log', got '%U'", given);
    return false;
  }
  return true;
}

PyObject* handle_write_status(OnError policy, const std::optional<std::string>& path, const Status& status) {
  if (status.ok()) Py_RETURN_NONE;
  if (policy == OnError::Raise) return to_python_error(status.error());
  // Under the log policy the Python caller gets None, just as after a successful write; the line
  // on standard error is the only trace.
  log_write_error(path, status.error());
  Py_RETURN_NONE;
}

}  // namespace plotwick::py
