// The column readers: read_columns() parses event files on worker threads
// without the interpreter lock and hands back each column as a Column, a
// buffer over memory the core filled (numpy.frombuffer takes it
// without a copy).
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/columns.h"
#include "python/common/args.h"
#include "python/common/errors.h"
#include "python/tb_native/native.h"

namespace plotwick::tb_native {
namespace {

using plotwick::py::call_guarded;
using plotwick::py::raise_text;

// ---- Column: one buffer of a ColumnSet, which it keeps alive ----

struct ColumnObject {
  PyObject_HEAD
  std::shared_ptr<ColumnSet> owner;
  void* data;
  Py_ssize_t count;
  Py_ssize_t itemsize;
  const char* format;
};

int column_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* c = reinterpret_cast<ColumnObject*>(self);
  static char empty = 0;
  view->buf = c->data != nullptr ? c->data : &empty;
  view->obj = Py_NewRef(self);
  view->len = c->count * c->itemsize;
  view->readonly = 0;  // the result owns the memory alone: pandas may write to it
  view->itemsize = c->itemsize;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(c->format) : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) ? &c->count : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &c->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void column_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ColumnObject*>(self)->owner.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot g_column_slots[] = {
    {Py_tp_doc, const_cast<char*>("A column of a read_columns() result (buffer protocol).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(column_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(column_getbuffer)},
    {0, nullptr},
};

PyType_Spec g_column_spec = {"plotwick_tb._native.Column", sizeof(ColumnObject), 0, Py_TPFLAGS_DEFAULT,
                             g_column_slots};

PyObject* g_column_type = nullptr;

template <class V>
PyObject* new_column(const std::shared_ptr<ColumnSet>& owner, V& v, const char* format) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_column_type);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* c = reinterpret_cast<ColumnObject*>(self);
  new (&c->owner) std::shared_ptr<ColumnSet>(owner);
  c->data = v.data();
  c->count = static_cast<Py_ssize_t>(v.size());
  c->itemsize = sizeof(typename V::value_type);
  c->format = format;
  return self;
}

// ---- read_columns ----

struct KindName {
  const char* name;
  ColumnKind kind;
};
constexpr KindName kKinds[] = {
    {"scalars", ColumnKind::Scalars}, {"histograms", ColumnKind::Histograms}, {"images", ColumnKind::Images},
    {"audio", ColumnKind::Audio},     {"text", ColumnKind::Text},             {"tensors", ColumnKind::Tensors},
    {"plugin_data", ColumnKind::PluginData}, {"inventory", ColumnKind::Inventory},
    {"pr_curves", ColumnKind::PrCurves},
};

// A sequence's items as a new list, so that no callback can change it
// while the files are read.
PyObject* as_list(PyObject* obj, const char* name) {
  PyObject* list = PySequence_List(obj);
  if (list == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return raise_text(PyExc_TypeError, std::string("argument '") + name + "' must be a sequence");
  }
  return list;
}

struct Views {
  std::vector<Py_buffer> held;
  ~Views() {
    for (auto& v : held) PyBuffer_Release(&v);
  }
};

// Dict key -> new reference, stolen into the dict.
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* report_tuple(const FileReport& r) {
  PyObject* io = Py_NewRef(Py_None);
  if (r.io_error) {
    Py_DECREF(io);
    const std::string text = r.io_error->display();
    io = Py_BuildValue("(is#)", r.io_error->is_os() ? r.io_error->code() : 0, text.data(),
                       static_cast<Py_ssize_t>(text.size()));
    if (io == nullptr) return nullptr;
  }
  return Py_BuildValue("(KKKs#N)", static_cast<unsigned long long>(r.records),
                       static_cast<unsigned long long>(r.damages),
                       static_cast<unsigned long long>(r.first_damage_offset), r.first_damage_text.data(),
                       static_cast<Py_ssize_t>(r.first_damage_text.size()), io);
}

const char* const kReadNames[] = {"kind", "files", "threads", "purge", "stop_at_damage"};
PyObject* g_read_interned[5];
const py::Params kReadParams = {"read_columns", kReadNames, 5, 5, g_read_interned};

PyObject* read_columns_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[5];
    if (!py::bind_fastcall(kReadParams, args, nargs, kwnames, argv)) return nullptr;
    std::string_view kind_name;
    if (!py::to_text(argv[0], "kind", &kind_name)) return nullptr;
    ReadOptions options;
    bool known = false;
    for (const auto& k : kKinds) {
      if (kind_name == k.name) {
        options.kind = k.kind;
        known = true;
      }
    }
    if (!known) return raise_text(PyExc_ValueError, "unknown kind " + debug_text(kind_name));
    uint32_t threads;
    if (!py::to_u32(argv[2], "threads", &threads)) return nullptr;
    options.threads = threads == 0 ? 1 : threads;
    int purge = PyObject_IsTrue(argv[3]);
    int stop = PyObject_IsTrue(argv[4]);
    if (purge < 0 || stop < 0) return nullptr;
    options.purge = purge != 0;
    options.stop_at_damage = stop != 0;

    PyObject* list = as_list(argv[1], "files");
    if (list == nullptr) return nullptr;
    struct ListRef {
      PyObject* p;
      ~ListRef() { Py_DECREF(p); }
    } list_ref{list};
    const Py_ssize_t n = PyList_GET_SIZE(list);
    std::vector<FileInput> files(static_cast<size_t>(n));
    Views views;
    views.held.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        return raise_text(PyExc_TypeError, "argument 'files' must hold (run, source) pairs");
      }
      if (!py::to_u32(PyTuple_GET_ITEM(item, 0), "run", &files[i].run)) return nullptr;
      PyObject* src = PyTuple_GET_ITEM(item, 1);
      if (PyUnicode_Check(src)) {
        std::string_view path;
        if (!py::to_text(src, "source", &path)) return nullptr;
        files[i].path.assign(path);
      } else {
        Py_buffer view;
        if (PyObject_GetBuffer(src, &view, PyBUF_SIMPLE) != 0) return nullptr;
        views.held.push_back(view);
        files[i].data = static_cast<const uint8_t*>(view.buf);
        files[i].size = static_cast<size_t>(view.len);
      }
    }

    std::vector<FileReport> reports;
    auto set = std::make_shared<ColumnSet>();
    Py_BEGIN_ALLOW_THREADS
    *set = read_columns(files, options, &reports);
    Py_END_ALLOW_THREADS
    const std::shared_ptr<ColumnSet>& owner = set;

    PyObject* out = PyDict_New();
    if (out == nullptr) return nullptr;
    struct OutRef {
      PyObject* p;
      bool keep = false;
      ~OutRef() {
        if (!keep) Py_DECREF(p);
      }
    } out_ref{out};
    if (!put(out, "run", new_column(owner, set->run, "I")) || !put(out, "tag", new_column(owner, set->tag, "I")) ||
        !put(out, "step", new_column(owner, set->step, "q")) ||
        !put(out, "wall_time", new_column(owner, set->wall_time, "d")) ||
        !put(out, "item_start", new_column(owner, set->item_start, "Q")) ||
        !put(out, "item_end", new_column(owner, set->item_end, "Q")) ||
        !put(out, "bytes", new_column(owner, set->bytes, "B"))) {
      return nullptr;
    }
    PyObject* nums = PyList_New(static_cast<Py_ssize_t>(set->nums.size()));
    if (!put(out, "nums", nums)) return nullptr;
    for (size_t c = 0; c < set->nums.size(); ++c) {
      PyObject* col = new_column(owner, set->nums[c], "d");
      if (col == nullptr) return nullptr;
      PyList_SET_ITEM(nums, static_cast<Py_ssize_t>(c), col);
    }
    PyObject* runs = PyList_New(static_cast<Py_ssize_t>(set->runs.size()));
    if (!put(out, "runs", runs)) return nullptr;
    for (size_t r = 0; r < set->runs.size(); ++r) {
      PyObject* v = PyLong_FromUnsignedLong(set->runs[r]);
      if (v == nullptr) return nullptr;
      PyList_SET_ITEM(runs, static_cast<Py_ssize_t>(r), v);
    }
    PyObject* tags = PyList_New(static_cast<Py_ssize_t>(set->tags.size()));
    if (!put(out, "tags", tags)) return nullptr;
    for (size_t t = 0; t < set->tags.size(); ++t) {
      const std::string& s = set->tags[t];
      PyObject* v = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
      if (v == nullptr) return nullptr;
      PyList_SET_ITEM(tags, static_cast<Py_ssize_t>(t), v);
    }
    PyObject* plugins = PyList_New(static_cast<Py_ssize_t>(set->plugins.size()));
    if (!put(out, "plugins", plugins)) return nullptr;
    for (size_t p = 0; p < set->plugins.size(); ++p) {
      const auto& tp = set->plugins[p];
      PyObject* v = Py_BuildValue("(IIs#)", tp.run, tp.tag, tp.plugin.data(), static_cast<Py_ssize_t>(tp.plugin.size()));
      if (v == nullptr) return nullptr;
      PyList_SET_ITEM(plugins, static_cast<Py_ssize_t>(p), v);
    }
    PyObject* rep = PyList_New(static_cast<Py_ssize_t>(reports.size()));
    if (!put(out, "reports", rep)) return nullptr;
    for (size_t i = 0; i < reports.size(); ++i) {
      PyObject* v = report_tuple(reports[i]);
      if (v == nullptr) return nullptr;
      PyList_SET_ITEM(rep, static_cast<Py_ssize_t>(i), v);
    }
    out_ref.keep = true;
    return out;
  });
}

PyMethodDef g_methods[] = {
    {"read_columns", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_columns_py)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_columns(kind, files, threads, purge, stop_at_damage)\n--\n\n"
     "Reads event files given as (run, path or bytes-like) pairs into columns: a dict of Column buffers\n"
     "(run, tag, step, wall_time, nums, item_start, item_end, bytes), the categories (runs, tags),\n"
     "each (run, tag)'s plugin, and one report per file (records, damages, first damage offset and\n"
     "text, (errno, text) of an I/O error or None)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_readers(PyObject* module) {
  if (g_column_type == nullptr) {
    g_column_type = PyType_FromSpec(&g_column_spec);
    if (g_column_type == nullptr) return false;
  }
  if (PyModule_AddObjectRef(module, "Column", g_column_type) != 0) return false;
  return PyModule_AddFunctions(module, g_methods) == 0;
}

}  // namespace plotwick::tb_native
