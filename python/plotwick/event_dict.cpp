#include "python/plotwick/event_dict.h"

#include <initializer_list>
#include <utility>

#include "python/common/compat.h"

namespace plotwick::py {
namespace {

// Keys and kind names, created once and reused for every event.
enum DictKey {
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

PyObject* dict_shape(std::initializer_list<std::pair<DictKey, PyObject*>> items) {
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
bool put(PyObject* dict, DictKey key, PyObject* value) {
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
    list_init(list, static_cast<Py_ssize_t>(i), d);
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
    list_init(list, static_cast<Py_ssize_t>(i), n);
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

}  // namespace

bool create_event_dict_keys() { return create_keys(); }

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

}  // namespace plotwick::py
