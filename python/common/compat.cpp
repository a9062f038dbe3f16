#include "python/common/compat.h"

#include <string_view>

namespace plotwick::py {

#ifdef Py_LIMITED_API
// The Limited API has no tp_name: __name__ drops the module of a static type
// ("ndarray") and __module__/__qualname__ adds one to a class made by
// PyType_FromSpec. object.__format__ refusing a format spec names the type by
// its tp_name, so its error text is the one exact source. Error paths only.
std::string type_name(PyObject* obj) {
  constexpr std::string_view kHead = "unsupported format string passed to ";
  constexpr std::string_view kTail = ".__format__";
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // what the caller has pending stays
  std::string name;
  PyObject* format = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__format__");
  PyObject* result = format != nullptr ? PyObject_CallFunction(format, "Os", obj, "?") : nullptr;
  Py_XDECREF(format);
  Py_XDECREF(result);
  PyObject *ftype, *fvalue, *ftraceback;
  PyErr_Fetch(&ftype, &fvalue, &ftraceback);
  PyObject* text = fvalue != nullptr ? PyObject_Str(fvalue) : nullptr;
  Py_ssize_t size = 0;
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  std::string_view message = utf8 != nullptr ? std::string_view(utf8, static_cast<size_t>(size)) : std::string_view();
  if (message.size() > kHead.size() + kTail.size() && message.substr(0, kHead.size()) == kHead &&
      message.substr(message.size() - kTail.size()) == kTail) {
    name = message.substr(kHead.size(), message.size() - kHead.size() - kTail.size());
  }
  Py_XDECREF(text);
  Py_XDECREF(ftype);
  Py_XDECREF(fvalue);
  Py_XDECREF(ftraceback);
  PyErr_Clear();
  if (name.empty()) {  // another interpreter's text: the type's __name__
    PyObject* short_name = PyType_GetName(Py_TYPE(obj));
    const char* s = short_name != nullptr ? PyUnicode_AsUTF8AndSize(short_name, nullptr) : nullptr;
    name = s != nullptr ? s : "?";
    Py_XDECREF(short_name);
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  return name;
}
#else
std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }
#endif

}  // namespace plotwick::py
