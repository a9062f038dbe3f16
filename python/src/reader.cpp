// The Python classes EventReader (a path to an event file) and EventIter
// (one open file read record by record), and the dict form of an event.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/io.h"
#include "core/summary_reader.h"
#include "python/src/common.h"

namespace plotwick::py {
namespace {

struct ReaderObject {
  PyObject_HEAD
  std::string path;
  int64_t borrow_state;
};

ReaderObject* as_reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

// ---- the dict form of an event ----

// Keys and kind names, created once and reused for every event.
enum Key {
  kWallTime, kStep, kSourceMetadata, kKind, kFileVersion, kGraphDef, kLevel, kMessage, kStatus, kMsg,
  kCheckpointPath, kTag, kRunMetadata, kMetaGraphDef, kWhat, kNodeName, kValue,
  kSummaryName, kLogMessageName, kSessionLogName, kTaggedRunMetadataName, kKeyCount
};
const char* const kKeyTexts[kKeyCount] = {
    "wall_time", "step", "source_metadata", "kind", "file_version", "graph_def", "level", "message", "status",
    "msg", "checkpoint_path", "tag", "run_metadata", "meta_graph_def", "what", "node_name", "value",
    "summary", "log_message", "session_log", "tagged_run_metadata",
};
PyObject* g_keys[kKeyCount];

// The two most common dicts with their keys in order, holding None where the
// value varies: a summary event and a value with a number (or none). A copy
// of one takes over its keys table whole, so filling it only replaces values
// instead of inserting key by key, and values that are mostly the same
// ("summary", None, an empty node name) are already in place.
PyObject* g_summary_event_shape;
PyObject* g_simple_value_shape;

PyObject* dict_shape(std::initializer_list<std::pair<Key, PyObject*>> items) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (const auto& [key, value] : items) {
    if (value == nullptr || PyDict_SetItem(d, g_keys[key], value) != 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

bool create_keys() {
  for (int i = 0; i < kKeyCount; ++i) {
    if (g_keys[i] == nullptr && (g_keys[i] = PyUnicode_InternFromString(kKeyTexts[i])) == nullptr) return false;
  }
  if (g_summary_event_shape == nullptr &&
      (g_summary_event_shape = dict_shape({{kWallTime, Py_None}, {kStep, Py_None}, {kSourceMetadata, Py_None},
                                           {kKind, g_keys[kSummaryName]}, {kWhat, Py_None}})) == nullptr) {
    return false;
  }
  if (g_simple_value_shape == nullptr) {
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    g_simple_value_shape = dict_shape({{kTag, Py_None}, {kNodeName, empty}, {kValue, Py_None}});
    Py_XDECREF(empty);
    if (g_simple_value_shape == nullptr) return false;
  }
  return true;
}

// Sets dict[g_keys[key]] = value, taking over the reference to `value`
// (which may be nullptr after a failed creation).
bool put(PyObject* dict, Key key, PyObject* value) {
  if (value == nullptr) return false;
  int rc = PyDict_SetItem(dict, g_keys[key], value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* new_ref(PyObject* obj) {
  Py_INCREF(obj);
  return obj;
}

PyObject* str(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }
PyObject* bytes(const std::string& s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// The str objects of recently seen tags. Files repeat a handful of tags over
// and over; a hit gives a new reference to an equal str without decoding the
// text or allocating. Holds at most kSize short tags.
class TagCache {
 public:
  TagCache() = default;
  TagCache(const TagCache&) = delete;
  TagCache& operator=(const TagCache&) = delete;
  ~TagCache() {
    for (Entry& e : entries_) Py_XDECREF(e.obj);
  }

  PyObject* get(const std::string& tag) {
    if (tag.size() > kMaxLength) return str(tag);
    Entry& e = entries_[std::hash<std::string>{}(tag) % kSize];
    if (e.obj != nullptr && e.text == tag) return new_ref(e.obj);
    PyObject* obj = str(tag);
    if (obj == nullptr) return nullptr;
    e.text = tag;
    Py_XSETREF(e.obj, new_ref(obj));
    return obj;
  }

 private:
  static constexpr size_t kSize = 64;
  static constexpr size_t kMaxLength = 128;
  struct Entry {
    std::string text;
    PyObject* obj = nullptr;
  };
  std::array<Entry, kSize> entries_;
};

struct IterObject {
  PyObject_HEAD
  SummaryReader reader;  // constructed in place after tp_alloc, as is `tags`
  TagCache tags;
  int64_t borrow_state;
};

IterObject* as_iter(PyObject* self) { return reinterpret_cast<IterObject*>(self); }

PyObject* value_dict(const tb::Summary::Value& v, TagCache& tags) {
  using V = tb::Summary::Value;
  const bool has_value = v.value.index() == V::kSimpleValue || v.value.index() == V::kNone;
  PyObject* d = has_value ? PyDict_Copy(g_simple_value_shape) : PyDict_New();
  if (d == nullptr) return nullptr;
  bool ok = put(d, kTag, tags.get(v.tag));
  if (ok && (!has_value || !v.node_name.empty())) ok = put(d, kNodeName, str(v.node_name));
  if (ok && v.value.index() == V::kSimpleValue) {
    ok = put(d, kValue, PyFloat_FromDouble(static_cast<double>(std::get<V::kSimpleValue>(v.value))));
  }  // with no value, the shape's None stays
  if (!ok) Py_CLEAR(d);
  return d;
}

PyObject* summary_list(const tb::Summary& summary, TagCache& tags) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(summary.value.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < summary.value.size(); ++i) {
    PyObject* d = value_dict(summary.value[i], tags);
    if (d == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), d);
  }
  return list;
}

PyObject* byte_list(const std::string& s) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(s.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < s.size(); ++i) {
    PyObject* n = PyLong_FromLong(static_cast<unsigned char>(s[i]));
    if (n == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), n);
  }
  return list;
}

// Fills the keys of the set `what` member; `*what` receives the list for
// the "what" key when the member is a summary.
bool put_member(PyObject* d, const tb::Event::What& member, TagCache& tags, PyObject** what) {
  using E = tb::Event;
  switch (member.index()) {
    case E::kFileVersion:
      return put(d, kKind, new_ref(g_keys[kFileVersion])) &&
             put(d, kFileVersion, str(std::get<E::kFileVersion>(member)));
    case E::kGraphDef:
      return put(d, kKind, new_ref(g_keys[kGraphDef])) && put(d, kGraphDef, bytes(std::get<E::kGraphDef>(member)));
    case E::kSummary:  // `d` is a copy of the summary event shape: the kind is in place
      *what = summary_list(std::get<E::kSummary>(member), tags);
      return *what != nullptr;
    case E::kLogMessage: {
      const tb::LogMessage& m = std::get<E::kLogMessage>(member);
      return put(d, kKind, new_ref(g_keys[kLogMessageName])) && put(d, kLevel, PyLong_FromLong(m.level)) &&
             put(d, kMessage, str(m.message));
    }
    case E::kSessionLog: {
      const tb::SessionLog& s = std::get<E::kSessionLog>(member);
      return put(d, kKind, new_ref(g_keys[kSessionLogName])) && put(d, kStatus, PyLong_FromLong(s.status)) &&
             put(d, kMsg, str(s.msg)) && put(d, kCheckpointPath, str(s.checkpoint_path));
    }
    case E::kTaggedRunMetadata: {
      const tb::TaggedRunMetadata& t = std::get<E::kTaggedRunMetadata>(member);
      return put(d, kKind, new_ref(g_keys[kTaggedRunMetadataName])) && put(d, kTag, str(t.tag)) &&
             put(d, kRunMetadata, byte_list(t.run_metadata));
    }
    case E::kMetaGraphDef:
      return put(d, kKind, new_ref(g_keys[kMetaGraphDef])) &&
             put(d, kMetaGraphDef, bytes(std::get<E::kMetaGraphDef>(member)));
    default:
      return true;
  }
}

PyObject* event_dict(const tb::Event& event, TagCache& tags) {
  const bool summary = event.what.index() == tb::Event::kSummary;
  PyObject* d = summary ? PyDict_Copy(g_summary_event_shape) : PyDict_New();
  if (d == nullptr) return nullptr;
  PyObject* what = nullptr;
  bool ok = put(d, kWallTime, PyFloat_FromDouble(event.wall_time)) && put(d, kStep, PyLong_FromLongLong(event.step));
  if (ok && (!summary || event.source_metadata)) {  // the shape holds None
    ok = put(d, kSourceMetadata, event.source_metadata ? str(event.source_metadata->writer) : new_ref(Py_None));
  }
  if (ok) ok = put_member(d, event.what, tags, &what);
  if (ok) ok = put(d, kWhat, what != nullptr ? what : PyList_New(0));
  else Py_XDECREF(what);
  if (!ok) Py_CLEAR(d);
  return d;
}

// ---- EventIter ----

PyObject* iter_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

void iter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_iter(self)->tags.~TagCache();
  as_iter(self)->reader.~SummaryReader();  // closes the file
  type->tp_free(self);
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
    Borrow borrow(it->borrow_state, Borrow::kExclusive);
    if (!borrow.ok()) return nullptr;
    Res<const tb::Event*> next = it->reader.next_borrowed();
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

// Follows symbolic links; any failure to get the status (missing, not
// searchable, a NUL in the path) counts as "not a regular file".
bool is_regular_file(std::string_view path) {
  auto mode = stat_mode(path);
  return mode && S_ISREG(mode.value());
}

const char* const kReaderNames[] = {"filename"};
PyObject* g_reader_interned[1];
const Params kReaderParams = {"EventReader.__new__", kReaderNames, 1, 1, g_reader_interned};

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[1];
    std::string_view filename;
    if (!bind_tuple(kReaderParams, args, kwargs, argv) || !to_text(argv[0], "filename", &filename)) return nullptr;
    std::string path(filename);
    if (!is_regular_file(path)) {
      return raise_text(PyExc_ValueError, debug_path(path) + " is not a file");
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&as_reader(self)->path) std::string(std::move(path));
    as_reader(self)->borrow_state = 0;
    return self;
  });
}

void reader_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_reader(self)->path.~basic_string();
  type->tp_free(self);
  Py_DECREF(type);
}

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

// The exception gets the text as its only argument, so errno, strerror and
// filename stay None.
PyObject* raise_open_error(const IoError& error) {
  return raise_text(os_error_class(error.is_os() ? error.code() : 0), error.display());
}

PyObject* reader_iter(PyObject* self) {
  return call_guarded([&]() -> PyObject* {
    ReaderObject* r = as_reader(self);
    std::unique_ptr<ByteSource> source;
    {
      Borrow borrow(r->borrow_state, Borrow::kShared);
      if (!borrow.ok()) return nullptr;
      Result<File, IoError> file = File::open_read(r->path);
      if (!file.ok()) return raise_open_error(file.error());
      source = std::make_unique<FileSource>(std::move(file.value()));
    }
    PyObject* type = event_iter_type();
    if (type == nullptr) return nullptr;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
    PyObject* it = t->tp_alloc(t, 0);
    if (it == nullptr) return nullptr;
    try {
      new (&as_iter(it)->reader) SummaryReader(std::move(source));
    } catch (...) {
      t->tp_free(it);  // no reader to destroy yet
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

PyType_Spec g_reader_spec = {"builtins.EventReader", sizeof(ReaderObject), 0, Py_TPFLAGS_DEFAULT, g_reader_slots};

}  // namespace

PyObject* event_reader_type() {
  static PyObject* type = nullptr;  // lives for the rest of the process
  if (type == nullptr) type = PyType_FromSpec(&g_reader_spec);
  return type;
}

PyObject* event_iter_type() {
  static PyObject* type = nullptr;  // created on the first iteration, kept for the process
  if (type == nullptr && create_keys()) type = PyType_FromSpec(&g_iter_spec);
  return type;
}

}  // namespace plotwick::py
