// decode_hparams_plugin_data: the hparams plugin's content as Python values,
// decoded by the same schemas the writer encodes with.
#include "proto/hparams.h"

#include <string>
#include <variant>

#include "python/common/errors.h"
#include "python/tb_native/native.h"

namespace plotwick::tb_native {

namespace {

using namespace plotwick::hparams;  // NOLINT(google-build-using-namespace): the messages of this file

// Decodes as strict UTF-8 and returns null with an exception set for other bytes. The explicit
// size keeps embedded NULs.
PyObject* str(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Declared ahead because lists and structs hold Values that may be lists or structs again, so the
// overloads call each other. Each returns a new reference, or null with an exception set.
PyObject* to_python(const Value& v);

PyObject* to_python(const ListValue& l) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(l.values.size()));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < l.values.size(); ++i) {
    PyObject* item = to_python(l.values[i]);
    if (item == nullptr) {
      // Releasing the list also releases the items already placed in it; the slots not yet filled
      // are null, which a list's deallocation allows.
      Py_DECREF(out);
      return nullptr;
    }
    py::list_init(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

// A map in entry order; a later entry for a key replaces an earlier one, as
// protobuf merges them.
PyObject* to_python(const std::vector<StructEntry>& entries) {
  // Entries lr=1, opt="sgd", lr=2 give {'lr': 2.0, 'opt': 'sgd'}: the key keeps its first position
  // and takes the last value.
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  for (const StructEntry& e : entries) {
    PyObject* key = str(e.key);
    // An entry without a value still yields its key, with None.
    PyObject* value = e.value ? to_python(*e.value) : Py_NewRef(Py_None);
    const bool ok = key != nullptr && value != nullptr && PyDict_SetItem(out, key, value) == 0;
    // PyDict_SetItem takes references of its own, so both are released here whether or not it
    // succeeded.
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (!ok) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

// None for null_value or no member set; float, str, bool, dict or list.
PyObject* to_python(const Value& v) {
  switch (v.kind.index()) {
    // Numbers are held as doubles, so an integer 3 comes back as 3.0.
    case Value::kNumberValue: return PyFloat_FromDouble(std::get<Value::kNumberValue>(v.kind));
    case Value::kStringValue: return str(std::get<Value::kStringValue>(v.kind));
    case Value::kBoolValue: return PyBool_FromLong(std::get<Value::kBoolValue>(v.kind) ? 1 : 0);
    case Value::kStructValue: return to_python(std::get<Value::kStructValue>(v.kind)->fields);
    case Value::kListValue: return to_python(*std::get<Value::kListValue>(v.kind));
    default: return Py_NewRef(Py_None);
  }
}

// `convert` must return a new reference, which the list takes over, or null with an exception set.
// Callers wrap to_python in a lambda because an overloaded name cannot be deduced as F.
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& convert) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = convert(items[i]);
    if (item == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    py::list_init(out, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

// The domain holds one alternative at a time, so at least one of the two domain fields is None. An
// interval from 0.001 to 0.1 gives domain_discrete None and domain_interval (0.001, 0.1).
PyObject* to_python(const HParamInfo& h) {
  PyObject* discrete = h.domain.index() == HParamInfo::kDomainDiscrete
                           ? to_python(std::get<HParamInfo::kDomainDiscrete>(h.domain))
                           : Py_NewRef(Py_None);
  if (discrete == nullptr) return nullptr;
  PyObject* interval = Py_None;
  if (h.domain.index() == HParamInfo::kDomainInterval) {
    const Interval& i = std::get<HParamInfo::kDomainInterval>(h.domain);
    interval = Py_BuildValue("(dd)", i.min_value, i.max_value);
    if (interval == nullptr) {
      Py_DECREF(discrete);
      return nullptr;
    }
  } else {
    // Py_BuildValue's N takes over a reference, so None needs one of its own here, just as the
    // tuple brings its own.
    Py_INCREF(interval);
  }
  // Each N argument is handed over, not copied. If a str() call returned null, Py_BuildValue fails
  // too and leaves that exception set, which is why the nested calls here and in the overloads
  // below are not checked one by one.
  return Py_BuildValue("{s:N,s:N,s:N,s:i,s:N,s:N,s:N}", "name", str(h.name), "display_name", str(h.display_name),
                       "description", str(h.description), "type", h.type, "domain_discrete", discrete,
                       "domain_interval", interval, "differs", PyBool_FromLong(h.differs ? 1 : 0));
}

PyObject* to_python(const MetricInfo& m) {
  // Stands in for an absent name, so group and tag become empty strings and no empty optional is
  // read. It is static, so the reference bound to it stays valid.
  static const MetricName kNone;
  const MetricName& name = m.name ? *m.name : kNone;
  return Py_BuildValue("{s:N,s:N,s:N,s:N,s:i}", "group", str(name.group), "tag", str(name.tag), "display_name",
                       str(m.display_name), "description", str(m.description), "dataset_type", m.dataset_type);
}

PyObject* to_python(const Experiment& e) {
  return Py_BuildValue("{s:N,s:N,s:N,s:d,s:N,s:N}", "name", str(e.name), "description", str(e.description), "user",
                       str(e.user), "time_created_secs", e.time_created_secs, "hparam_infos",
                       list_of(e.hparam_infos, [](const HParamInfo& h) { return to_python(h); }), "metric_infos",
                       list_of(e.metric_infos, [](const MetricInfo& m) { return to_python(m); }));
}

PyObject* to_python(const SessionStartInfo& s) {
  return Py_BuildValue("{s:N,s:N,s:N,s:N,s:d}", "hparams", to_python(s.hparams), "model_uri", str(s.model_uri),
                       "monitor_url", str(s.monitor_url), "group_name", str(s.group_name), "start_time_secs",
                       s.start_time_secs);
}

// The status goes out as its number, not as a name.
PyObject* to_python(const SessionEndInfo& e) {
  return Py_BuildValue("{s:i,s:d}", "status", e.status, "end_time_secs", e.end_time_secs);
}

PyObject* decode_hparams_plugin_data(PyObject* /*module*/, PyObject* arg) {
  return py::call_guarded([&]() -> PyObject* {
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) != 0) return nullptr;
    auto decoded = decode_plugin_data(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len));
    // Released before the result is looked at, so one call serves both success and a decoding
    // error. The conversions below read the decoded message, not the caller's buffer.
    PyBuffer_Release(&view);
    if (!decoded) return py::to_python_error(Error(std::move(decoded).error()));
    const HParamsPluginData& p = decoded.value();
    // Each case sets `data` and the key it is stored under together. A null `data` after the
    // switch therefore means that a conversion failed, since the case with no member set returns
    // on its own.
    PyObject* data = nullptr;
    const char* member = nullptr;
    switch (p.data.index()) {
      case HParamsPluginData::kExperiment:
        member = "experiment";
        data = to_python(std::get<HParamsPluginData::kExperiment>(p.data));
        break;
      case HParamsPluginData::kSessionStartInfo:
        member = "session_start_info";
        data = to_python(std::get<HParamsPluginData::kSessionStartInfo>(p.data));
        break;
      case HParamsPluginData::kSessionEndInfo:
        member = "session_end_info";
        data = to_python(std::get<HParamsPluginData::kSessionEndInfo>(p.data));
        break;
      default: return Py_BuildValue("{s:i}", "version", p.version);
    }
    if (data == nullptr) return nullptr;
    // A session end in version 0 comes out as {'version': 0, 'session_end_info': {...}}.
    return Py_BuildValue("{s:i,s:N}", "version", p.version, member, data);
  });
}

PyMethodDef g_methods[] = {
    {"decode_hparams_plugin_data", decode_hparams_plugin_data, METH_O,
     "decode_hparams_plugin_data(data, /)\n--\n\n"
     "Decodes a bytes-like HParamsPluginData into a dict: 'version' and the one member set\n"
     "('experiment', 'session_start_info' or 'session_end_info'), each a dict of its fields;\n"
     "google.protobuf.Value becomes None, float, str, bool, dict or list. ValueError on bad data."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_hparams(PyObject* module) { return PyModule_AddFunctions(module, g_methods) == 0; }

}  // namespace plotwick::tb_native
