// The Python classes EventReader (a path to an event file) and EventIter
// (one open file read record by record).
#include <new>
#include <string>
#include <utility>

#include "core/event_reader.h"
#include "core/io.h"
#include "python/common/args.h"
#include "python/common/errors.h"
#include "python/common/heap_type.h"
#include "python/plotwick/borrow.h"
#include "python/plotwick/event_dict.h"
#include "python/plotwick/types.h"

namespace plotwick::py {
namespace {

// Raw storage from the type's allocator: reader_new constructs `path` in place and reader_dealloc
// destroys it by hand.
struct ReaderObject {
  PyObject_HEAD
  std::string path;
};

ReaderObject* as_reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

struct IterObject {
  PyObject_HEAD
  EventReader reader;  // constructed in place after tp_alloc, as is `tags`
  TagCache tags;
  // -1 while iter_next runs, above 0 while iter_iter does; reader_iter starts it at 0.
  int64_t borrow_state;
};

IterObject* as_iter(PyObject* self) { return reinterpret_cast<IterObject*>(self); }

// ---- EventIter ----

PyObject* iter_new(PyTypeObject*, PyObject*, PyObject*) {
  // Instances come only from reader_iter, which constructs the members that iter_dealloc destroys.
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

// The type is read first because `self` is gone after free_instance, and its reference is dropped
// last because an instance of a heap type keeps its type alive.
void iter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_iter(self)->tags.~TagCache();
  as_iter(self)->reader.~EventReader();  // closes the file
  free_instance(type, self);
  Py_DECREF(type);
}

PyObject* iter_iter(PyObject* self) {
  Borrow borrow(as_iter(self)->borrow_state, Borrow::kShared);
  if (!borrow.ok()) return nullptr;
  Py_INCREF(self);
  return self;
}

// nullptr without an exception set is the end of iteration (StopIteration).
PyObject* iter_next(PyObject* self) {
  return call_guarded([&]() -> PyObject* {
    IterObject* it = as_iter(self);
    // Lasts to the end of the lambda, so it covers both the read and the dict built from the
    // returned pointer. A second call on the same iterator meanwhile finds -1 and gets
    // RuntimeError.
    Borrow borrow(it->borrow_state, Borrow::kExclusive);
    if (!borrow.ok()) return nullptr;
    Result<const tb::Event*> next = it->reader.next_borrowed();
    if (!next.ok()) return to_python_error(next.error());
    if (next.value() == nullptr) return nullptr;
    return event_dict(*next.value(), it->tags);
  });
}

PyType_Slot g_iter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(iter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

PyType_Spec g_iter_spec = {"builtins.EventIter", sizeof(IterObject), 0, Py_TPFLAGS_DEFAULT, g_iter_slots};

// ---- EventReader ----

const char* const kReaderNames[] = {"filename"};
ParamTable kReaderParams("EventReader.__new__", kReaderNames, 1);

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[1];
    std::string_view filename;
    if (!bind_tuple(kReaderParams, args, kwargs, argv) || !to_text(argv[0], "filename", &filename)) return nullptr;
    // `filename` is only a view, so the text is copied into a string the object can keep.
    std::string path(filename);
    // Checked here but opened only in reader_iter: a file removed in between passes this test and
    // fails there with an OSError.
    if (!is_regular_file(path)) {
      return raise_text(PyExc_ValueError, debug_path(path) + " is not a file");
    }
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    // Moving a string cannot throw, so `self` needs no cleanup path here.
    new (&as_reader(self)->path) std::string(std::move(path));
    return self;
  });
}

void reader_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_reader(self)->path.~basic_string();
  free_instance(type, self);
  Py_DECREF(type);
}

// Opens the file anew on each call, so iterators of one reader have their own position, tag cache
// and borrow state. Opening comes before allocation, so a failed open leaves no half-built object
// behind.
PyObject* reader_iter(PyObject* self) {
  return call_guarded([&]() -> PyObject* {
    ReaderObject* r = as_reader(self);
    Result<EventReader, IoError> opened = EventReader::open(r->path);
    if (!opened.ok()) return raise_os_error(opened.error());
    PyObject* type = event_iter_type();
    if (type == nullptr) return nullptr;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
    PyObject* it = alloc_instance(t);
    if (it == nullptr) return nullptr;
    try {
      new (&as_iter(it)->reader) EventReader(std::move(opened).value());
    } catch (...) {
      // A plain Py_DECREF of `it` would run iter_dealloc on members never constructed, so the
      // memory and the type reference are given back directly.
      free_instance(t, it);  // no reader to destroy yet
      Py_DECREF(t);
      throw;
    }
    new (&as_iter(it)->tags) TagCache();  // cannot throw
    as_iter(it)->borrow_state = 0;
    return it;
  });
}

PyType_Slot g_reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("EventReader(filename)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(reader_iter)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass it. The text before the last dot becomes
// the type's __module__.
PyType_Spec g_reader_spec = {"builtins.EventReader", sizeof(ReaderObject), 0, Py_TPFLAGS_DEFAULT, g_reader_slots};

}  // namespace

// Returns a borrowed reference that callers must not release. A failure leaves `type` null, so the
// next call tries again.
PyObject* event_reader_type() {
  static PyObject* type = nullptr;  // lives for the rest of the process
  if (type == nullptr) type = type_from_spec(&g_reader_spec);
  return type;
}

PyObject* event_iter_type() {
  static PyObject* type = nullptr;  // created on the first iteration, kept for the process
  // Keys come first because event_dict uses them unchecked, and no iterator can exist before this
  // type does. After a partial failure, a retry creates only the keys and shapes still null.
  if (type == nullptr && create_event_dict_keys()) type = type_from_spec(&g_iter_spec);
  return type;
}

}  // namespace plotwick::py
