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
#include "core/io.h"
#include "proto/tensorboard.h"
#include "python/common/args.h"
#include "python/common/errors.h"
#include "python/tb_native/columns.h"
#include "python/tb_native/native.h"

namespace plotwick::tb_native {
namespace {

using plotwick::py::call_guarded;
using plotwick::py::raise_text;

// ---- Column: one buffer of a ColumnSet, moved out of it and owned alone ----

struct ColumnObject {
  PyObject_HEAD
  std::shared_ptr<void> owner;  // the column's own buffer
  // Points into the vector that owner keeps alive. It may be null when that vector is empty, which
  // column_getbuffer() allows for.
  void* data;
  // count and itemsize are lent out by address as the shape and strides of exported views, so they
  // must stay put and unchanged once the object is built.
  Py_ssize_t count;
  Py_ssize_t itemsize;
  const char* format;
};

// Fills a one-dimensional view over the column's memory. The view holds a reference to the Column,
// so the memory outlives the caller's own reference to it. Nothing is allocated per view, which is
// why the type needs no release slot.
int column_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* c = reinterpret_cast<ColumnObject*>(self);
  static char empty = 0;
  // A consumer may not accept a null address even for zero bytes, so an empty column lends the
  // address of a static byte that lies outside its zero length.
  view->buf = c->data != nullptr ? c->data : &empty;
  view->obj = Py_NewRef(self);
  view->len = c->count * c->itemsize;
  view->readonly = 0;  // the result owns the memory alone: pandas may write to it
  view->itemsize = c->itemsize;
  // The buffer protocol wants null here unless the consumer asked for a format; such a consumer
  // reads the memory as plain bytes.
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(c->format) : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) ? &c->count : nullptr;
  // PyBUF_STRIDES contains the PyBUF_ND bit, so the whole mask is compared. A bare & would also be
  // true for a consumer that asked for the shape alone.
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &c->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// The shared_ptr was built by placement new inside memory that Python manages, so its destructor
// has to be called by hand before that memory goes. The type is read first because self cannot be
// touched after free_instance(), and the reference that an instance of a heap type holds on its
// type is dropped last.
void column_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ColumnObject*>(self)->owner.~shared_ptr<void>();
  py::free_instance(type, self);
  Py_DECREF(type);
}

PyType_Slot g_column_slots[] = {
    {Py_tp_doc, const_cast<char*>("A column of a read_columns() result (buffer protocol).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(column_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(column_getbuffer)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE in the flags, Python code cannot subclass the type.
PyType_Spec g_column_spec = {"plotwick_tb._native.Column", sizeof(ColumnObject), 0, Py_TPFLAGS_DEFAULT,
                             g_column_slots};

// Set by add_readers() and kept from then on; new_column() relies on it being there.
PyObject* g_column_type = nullptr;

// Each column owns its buffer alone, so that one the caller drops (the codes
// turned into categories, say) is freed while the others live on.
template <class V>
PyObject* new_column(V& from, const char* format, size_t itemsize = sizeof(typename V::value_type)) {
  // Takes the contents out of `from`, which is left moved-from, so a column can be handed out once
  // per ColumnSet. Returns a new reference, or null if the object cannot be allocated, in which
  // case v frees the buffer.
  auto* type = reinterpret_cast<PyTypeObject*>(g_column_type);
  auto v = std::make_shared<V>(std::move(from));
  PyObject* self = py::alloc_instance(type);
  if (self == nullptr) return nullptr;
  auto* c = reinterpret_cast<ColumnObject*>(self);
  // The object's memory holds no live shared_ptr yet, so one is constructed in place instead of
  // assigned. As a shared_ptr<void> it still remembers how to destroy the V it was made from,
  // which lets one object type serve vectors of different elements.
  new (&c->owner) std::shared_ptr<void>(v);
  // Taken from v after the move, so the address belongs to the vector that owner keeps.
  c->data = v->data();
  // The element size of the vector and the item size shown to Python may differ: 10 one-byte
  // elements with an itemsize of 2 give 10 * 1 / 2 = 5 items. With the default itemsize this is
  // simply v->size().
  c->count = static_cast<Py_ssize_t>(v->size() * sizeof(typename V::value_type) / itemsize);
  c->itemsize = static_cast<Py_ssize_t>(itemsize);
  // The pointer is stored, not the text, so format must outlive the object; the callers here pass
  // string literals.
  c->format = format;
  return self;
}

// Codes as int8, int16 or int32, as their width says.
PyObject* new_codes_column(Codes& codes) {
  // The struct-module letters for signed integers of 1, 2 and 4 bytes. They have to agree with the
  // width given as itemsize below, since consumers use both to read the memory.
  const char* format = codes.width() == 1 ? "b" : codes.width() == 2 ? "h" : "i";
  // The width is read while the arguments are evaluated, before new_column() moves the bytes away.
  return new_column(codes.bytes(), format, codes.width());
}

// ---- read_columns ----

// Dict key -> new reference, stolen into the dict.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // A null value means that the call which made it failed and set the exception, so callers can
  // pass a constructor's result straight in and test put() alone.
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  // The dict took its own reference, so this one goes whether or not the insert worked. Afterwards
  // a caller's pointer to the value is borrowed from the dict.
  Py_DECREF(value);
  return rc == 0;
}

// Builds (records, damages, first damage offset, first damage text, io), where io is None or
// (errno, text). Returns a new reference, or null with an exception set.
PyObject* report_tuple(const FileReport& r) {
  PyObject* io = Py_NewRef(Py_None);
  if (r.io_error) {
    Py_DECREF(io);
    const std::string text = r.io_error->display();
    // An error that does not come from the operating system has no errno and is given as 0.
    io = Py_BuildValue("(is#)", r.io_error->is_os() ? r.io_error->code() : 0, text.data(),
                       static_cast<Py_ssize_t>(text.size()));
    if (io == nullptr) return nullptr;
  }
  // The N format hands the reference to io over to the tuple, so it is not released here.
  return Py_BuildValue("(KKKs#N)", static_cast<unsigned long long>(r.records),
                       static_cast<unsigned long long>(r.damages),
                       static_cast<unsigned long long>(r.first_damage_offset), r.first_damage_text.data(),
                       static_cast<Py_ssize_t>(r.first_damage_text.size()), io);
}

}  // namespace

// PyBuffer_Release() needs the interpreter lock, so a HeldViews has to go out of scope where the
// lock is held, after the read that uses its memory.
HeldViews::~HeldViews() {
  for (auto& v : held) PyBuffer_Release(&v);
}

// Turns each item into the FileInput at the same index, so later results per file line up with the
// caller's order. After a failure *files may be partly filled, and the buffers taken so far stay
// in *views until the caller destroys it.
bool file_inputs(PyObject* obj, bool with_offsets, std::vector<FileInput>* files, HeldViews* views) {
  // A new list, so that no callback can change it while the files are read.
  py::Ref list_ref(PySequence_List(obj));
  if (!list_ref) {
    // A TypeError is reworded to name the argument; another exception, such as one raised by the
    // caller's iterator, goes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_text(PyExc_TypeError, "argument 'files' must be a sequence");
    }
    return false;
  }
  PyObject* list = list_ref.get();
  const Py_ssize_t n = py::list_size(list);
  const Py_ssize_t width = with_offsets ? 3 : 2;
  files->assign(static_cast<size_t>(n), FileInput{});
  // Room for one view per item is reserved up front, so the push_back below cannot fail for lack
  // of memory after a buffer was acquired, which would leave that buffer unreleased.
  views->held.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    FileInput& f = (*files)[static_cast<size_t>(i)];
    PyObject* item = py::list_item(list, i);
    if (!PyTuple_Check(item) || py::tuple_size(item) != width) {
      raise_text(PyExc_TypeError, with_offsets ? "argument 'files' must hold (run, source, offset) triples"
                                               : "argument 'files' must hold (run, source) pairs");
      return false;
    }
    if (!py::to_u32(py::tuple_item(item, 0), "run", &f.run)) return false;
    if (with_offsets) {
      PyObject* offset = py::tuple_item(item, 2);
      if (!PyLong_Check(offset)) {
        raise_text(PyExc_TypeError, "argument 'offset' must be int");
        return false;
      }
      // A negative int, or one above 64 bits, raises OverflowError here.
      f.offset = PyLong_AsUnsignedLongLong(offset);
      // The error value equals 2^64 - 1, which is also a valid result, so the exception state
      // decides.
      if (f.offset == static_cast<uint64_t>(-1) && PyErr_Occurred()) return false;
    }
    PyObject* src = py::tuple_item(item, 1);
    // A str is a path to open; any other object has to offer its bytes as the file's contents. A
    // bytes object is thus read as data and not as a path.
    if (PyUnicode_Check(src)) {
      std::string_view path;
      if (!py::to_text(src, "source", &path)) return false;
      f.path.assign(path);
    } else {
      Py_buffer view;
      // PyBUF_SIMPLE asks for one contiguous run of bytes, which is what a data pointer and a size
      // can describe.
      if (PyObject_GetBuffer(src, &view, PyBUF_SIMPLE) != 0) return false;
      views->held.push_back(view);
      // Points into the exporter's memory without a copy, so *views must live until the files have
      // been read.
      f.data = static_cast<const uint8_t*>(view.buf);
      f.size = static_cast<size_t>(view.len);
    }
  }
  return true;
}

namespace {

// Consumes the set: its column vectors are moved into Column objects, while the smaller tables are
// copied into Python lists. out_ref owns the dict throughout, so an early return releases whatever
// was built so far.
PyObject* columns_dict(const std::shared_ptr<ColumnSet>& set, const std::vector<FileReport>& reports) {

  py::Ref out_ref(PyDict_New());
  if (!out_ref) return nullptr;
  PyObject* out = out_ref.get();
  // The || chain stops at the first failure, so no further Python call is made with an exception
  // pending.
  if (!put(out, "run", new_codes_column(set->run)) || !put(out, "tag", new_codes_column(set->tag)) ||
      !put(out, "step", new_column(set->step, "q")) ||
      !put(out, "wall_time", new_column(set->wall_time, "d")) ||
      !put(out, "item_start", new_column(set->item_start, "Q")) ||
      !put(out, "item_offsets", new_column(set->item_offsets, "Q")) ||
      !put(out, "bytes", new_column(set->bytes, "B"))) {
    return nullptr;
  }
  // Here and for the lists below, the list goes into the dict while its slots are still empty and
  // is then filled through the borrowed pointer. If an element fails, dropping the dict frees the
  // half-filled list as well.
  PyObject* nums = PyList_New(static_cast<Py_ssize_t>(set->nums.size()));
  if (!put(out, "nums", nums)) return nullptr;
  for (size_t c = 0; c < set->nums.size(); ++c) {
    PyObject* col = new_column(set->nums[c], "d");
    if (col == nullptr) return nullptr;
    // list_init() takes over the reference to the new item, so there is no Py_DECREF after it.
    py::list_init(nums, static_cast<Py_ssize_t>(c), col);
  }
  PyObject* runs = PyList_New(static_cast<Py_ssize_t>(set->runs.size()));
  if (!put(out, "runs", runs)) return nullptr;
  for (size_t r = 0; r < set->runs.size(); ++r) {
    PyObject* v = PyLong_FromUnsignedLong(set->runs[r]);
    if (v == nullptr) return nullptr;
    py::list_init(runs, static_cast<Py_ssize_t>(r), v);
  }
  PyObject* tags = PyList_New(static_cast<Py_ssize_t>(set->tags.size()));
  if (!put(out, "tags", tags)) return nullptr;
  for (size_t t = 0; t < set->tags.size(); ++t) {
    const std::string& s = set->tags[t];
    // Tag bytes that are not valid UTF-8 become surrogate escapes instead of an error, so one odd
    // tag does not fail the read and its bytes can be recovered by encoding the same way.
    PyObject* v = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (v == nullptr) return nullptr;
    py::list_init(tags, static_cast<Py_ssize_t>(t), v);
  }
  PyObject* plugins = PyList_New(static_cast<Py_ssize_t>(set->plugins.size()));
  if (!put(out, "plugins", plugins)) return nullptr;
  for (size_t p = 0; p < set->plugins.size(); ++p) {
    const auto& tp = set->plugins[p];
    PyObject* v = Py_BuildValue("(IIs#)", tp.run, tp.tag, tp.plugin.data(), static_cast<Py_ssize_t>(tp.plugin.size()));
    if (v == nullptr) return nullptr;
    py::list_init(plugins, static_cast<Py_ssize_t>(p), v);
  }
  PyObject* rep = PyList_New(static_cast<Py_ssize_t>(reports.size()));
  if (!put(out, "reports", rep)) return nullptr;
  for (size_t i = 0; i < reports.size(); ++i) {
    PyObject* v = report_tuple(reports[i]);
    if (v == nullptr) return nullptr;
    py::list_init(rep, static_cast<Py_ssize_t>(i), v);
  }
  // Runs parallel to "reports": index i in both belongs to the same input file.
  PyObject* resume = PyList_New(static_cast<Py_ssize_t>(reports.size()));
  if (!put(out, "resume", resume)) return nullptr;
  for (size_t i = 0; i < reports.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(reports[i].resume_at);
    if (v == nullptr) return nullptr;
    py::list_init(resume, static_cast<Py_ssize_t>(i), v);
  }
  PyObject* learned = PyList_New(static_cast<Py_ssize_t>(set->learned.size()));
  if (!put(out, "learned", learned)) return nullptr;
  for (size_t i = 0; i < set->learned.size(); ++i) {
    const KnownPlugin& k = set->learned[i];
    // N takes over the decoded tag. If decoding failed it is null, and Py_BuildValue() then
    // returns null with that exception still set.
    PyObject* v = Py_BuildValue(
        "(INs#)", k.run, PyUnicode_DecodeUTF8(k.tag.data(), static_cast<Py_ssize_t>(k.tag.size()), "surrogateescape"),
        k.plugin.data(), static_cast<Py_ssize_t>(k.plugin.size()));
    if (v == nullptr) return nullptr;
    py::list_init(learned, static_cast<Py_ssize_t>(i), v);
  }
  return out_ref.release();
}

}  // namespace

// The lock is given up just for the inner block, which may touch no Python object; it is held
// again before columns_dict() creates any. The caller must keep the memory behind `files` alive
// until this returns. C++ exceptions pass through, so call it under call_guarded().
PyObject* read_as_dict(const std::vector<FileInput>& files, const ReadOptions& options) {
  std::vector<FileReport> reports;
  auto set = std::make_shared<ColumnSet>();
  {
    py::GilReleased unlocked;
    *set = read_columns(files, options, &reports);
  }
  return columns_dict(set, reports);
}

bool parse_kind(PyObject* obj, ColumnKind* kind) {
  std::string_view kind_name;
  if (!py::to_text(obj, "kind", &kind_name)) return false;
  // *kind is written only when the name is known; otherwise it keeps its value and a ValueError
  // quotes the name.
  if (auto k = kind_named(kind_name)) {
    *kind = *k;
    return true;
  }
  raise_text(PyExc_ValueError, "unknown kind " + debug_text(kind_name));
  return false;
}

namespace {

const char* const kReadNames[] = {"kind",           "files",        "threads",      "purge",
                                  "stop_at_damage", "legacy_forms", "legacy_purge"};
// The first 5 names are required. The two after them may be left out, and their entries in argv
// are then null.
py::ParamTable kReadParams("read_columns", kReadNames, 5);

PyObject* read_columns_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    // Filled in the order of kReadNames, so the indexes below have to follow a change to that
    // table.
    PyObject* argv[7];
    if (!py::bind_fastcall(kReadParams, args, nargs, kwnames, argv)) return nullptr;
    ReadOptions options;
    for (auto [arg, flag] : {std::pair{argv[5], &options.legacy_forms}, {argv[6], &options.purge_at_first_start}}) {
      // An omitted flag leaves the default that ReadOptions gives it.
      if (arg == nullptr) continue;
      // The truth test can run a Python __bool__ that raises, which is reported as -1.
      int yes = PyObject_IsTrue(arg);
      if (yes < 0) return nullptr;
      *flag = yes != 0;
    }
    if (!parse_kind(argv[0], &options.kind)) return nullptr;
    uint32_t threads;
    if (!py::to_u32(argv[2], "threads", &threads)) return nullptr;
    // A request for 0 threads is read as 1.
    options.threads = threads == 0 ? 1 : threads;
    int purge = PyObject_IsTrue(argv[3]);
    int stop = PyObject_IsTrue(argv[4]);
    if (purge < 0 || stop < 0) return nullptr;
    options.purge = purge != 0;
    options.stop_at_damage = stop != 0;

    std::vector<FileInput> files;
    // Lives to the end of the lambda, so in-memory sources stay valid through read_as_dict() and
    // are released with the interpreter lock held.
    HeldViews views;
    if (!file_inputs(argv[1], false, &files, &views)) return nullptr;

    return read_as_dict(files, options);
  });
}

// ---- find_files ----

const char* const kFindNames[] = {"root", "needle", "threads", "with_dirs"};
// The first 3 names are required; argv[3] is null when with_dirs is left out.
py::ParamTable kFindParams("find_files", kFindNames, 3);

// A str from bytes of the file system (surrogate escapes for what is not UTF-8).
PyObject* fs_text(const std::string& s) { return PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* find_files_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[4];
    if (!py::bind_fastcall(kFindParams, args, nargs, kwnames, argv)) return nullptr;
    if (!PyUnicode_Check(argv[0])) return raise_text(PyExc_TypeError, "argument 'root' must be str");
    int with_dirs = argv[3] == nullptr ? 0 : PyObject_IsTrue(argv[3]);
    if (with_dirs < 0) return nullptr;
    // Encoding with the file system's rules reverses the surrogate escapes that fs_text()
    // produces, so a root with undecodable bytes reaches the system unchanged.
    py::Ref raw(PyUnicode_EncodeFSDefault(argv[0]));
    if (!raw) return nullptr;
    const std::string root(py::bytes_data(raw.get()), static_cast<size_t>(py::bytes_size(raw.get())));
    std::string_view needle;
    if (!py::to_text(argv[1], "needle", &needle)) return nullptr;
    uint32_t threads;
    if (!py::to_u32(argv[2], "threads", &threads)) return nullptr;

    std::string failed;
    std::vector<std::string> dirs;
    // The lambda is called at once, so the lock is given up for the search alone and is back
    // before the result or an error is turned into Python objects.
    auto found = [&] {
      py::GilReleased unlocked;
      return find_files(root, needle, threads == 0 ? 1 : threads, &failed, with_dirs ? &dirs : nullptr);
    }();
    if (!found) {
      const IoError& e = found.error();
      // Without an errno there is no number to build the three-argument OSError from, so the
      // shared helper raises the error.
      if (!e.is_os()) return py::raise_os_error(e);
      // OSError(errno, strerror, filename) becomes the subclass the number names.
      py::Ref where(fs_text(failed));
      if (!where) return nullptr;
      PyObject* err = PyObject_CallFunction(PyExc_OSError, "(isO)", e.code(), std::strerror(e.code()), where.get());
      if (err == nullptr) return nullptr;
      // Calling OSError may have made a subclass, FileNotFoundError for ENOENT for instance, so
      // the error is set with the type of the object itself.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err)), err);
      Py_DECREF(err);
      return nullptr;
    }
    // (relative path, path) pairs, the path joined as os.path.join joins it.
    const std::vector<std::string>& rel = found.value();
    // A root of "/logs" and one of "/logs/" both give "/logs/a" for the relative path "a", without
    // a doubled slash.
    const std::string prefix = root.back() == '/' ? root : root + '/';
    py::Ref out(PyList_New(static_cast<Py_ssize_t>(rel.size())));
    if (!out) return nullptr;
    for (size_t i = 0; i < rel.size(); ++i) {
      // N takes over both strings; if either is null the tuple is not made and the exception stays
      // set.
      PyObject* pair = Py_BuildValue("(NN)", fs_text(rel[i]), fs_text(prefix + rel[i]));
      if (pair == nullptr) return nullptr;
      py::list_init(out.get(), static_cast<Py_ssize_t>(i), pair);
    }
    if (!with_dirs) return out.release();
    py::Ref dir_paths(PyList_New(static_cast<Py_ssize_t>(dirs.size())));
    if (!dir_paths) return nullptr;
    for (size_t i = 0; i < dirs.size(); ++i) {
      // An empty relative path stands for root itself, which is returned as the caller wrote it,
      // with no slash added.
      PyObject* path = fs_text(dirs[i].empty() ? root : prefix + dirs[i]);
      if (path == nullptr) return nullptr;
      py::list_init(dir_paths.get(), static_cast<Py_ssize_t>(i), path);
    }
    return Py_BuildValue("(NN)", out.release(), dir_paths.release());
  });
}

// The casts go through void (*)() because the functions take four arguments, unlike PyCFunction;
// METH_FASTCALL | METH_KEYWORDS tells Python the real signature. In the doc strings, the part
// before "--" is what inspect.signature() reads. Python keeps pointers into this table, so it must
// have static storage, and the null entry ends it.
PyMethodDef g_methods[] = {
    {"find_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_files_py)),
     METH_FASTCALL | METH_KEYWORDS,
     "find_files(root, needle, threads, with_dirs=False)\n--\n\n"
     "The files under the directory root whose names hold needle, as (path relative to root, path)\n"
     "pairs in no set order, listed on up to `threads` threads; os.walk's rules (symbolic links to\n"
     "directories not entered). A directory that cannot be listed raises OSError naming it.\n"
     "with_dirs: a pair (those files, the paths of every directory listed, root's as given)."},
    {"read_columns", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_columns_py)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_columns(kind, files, threads, purge, stop_at_damage, legacy_forms=False, legacy_purge=False)\n--\n\n"
     "Reads event files given as (run, path or bytes-like) pairs into columns: a dict of Column buffers\n"
     "(run, tag, step, wall_time, nums, item_start, item_offsets, bytes), the categories (runs, tags),\n"
     "each (run, tag)'s plugin, and one report per file (records, damages, first damage offset and\n"
     "text, (errno, text) of an I/O error or None). legacy_forms: scalars, histograms, images and audio\n"
     "only from their Summary.Value forms, whatever the tag's plugin (the legacy EventAccumulator's view).\n"
     "legacy_purge: every SessionLog START purges, a run's first one too (the legacy EventAccumulator's rule)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_readers(PyObject* module) {
  // The type is created once, so a repeated call adds the same Column type and existing columns
  // keep matching it.
  if (g_column_type == nullptr) {
    g_column_type = PyType_FromSpec(&g_column_spec);
    if (g_column_type == nullptr) return false;
  }
  // PyModule_AddObjectRef() takes its own reference, so the one in g_column_type stays valid
  // whatever happens to the module.
  if (PyModule_AddObjectRef(module, "Column", g_column_type) != 0) return false;
  // The kinds' names and plugins, from the core's table: {name: plugin or None}.
  py::Ref kinds(PyDict_New());
  if (!kinds) return false;
  for (const auto& k : kColumnKinds) {
    py::Ref plugin(k.plugin != nullptr ? PyUnicode_FromString(k.plugin) : Py_NewRef(Py_None));
    if (!plugin || PyDict_SetItemString(kinds.get(), k.name, plugin.get()) != 0) return false;
  }
  if (PyModule_AddObjectRef(module, "COLUMN_KINDS", kinds.get()) != 0) return false;
  // TensorFlow's DataType values with numpy's names, from proto/: {value: name}.
  py::Ref types(PyDict_New());
  if (!types) return false;
  for (const auto& t : tb::kDataTypeNames) {
    py::Ref value(PyLong_FromLong(t.type));
    py::Ref name(PyUnicode_FromString(t.name));
    if (!value || !name || PyDict_SetItem(types.get(), value.get(), name.get()) != 0) return false;
  }
  if (PyModule_AddObjectRef(module, "DATA_TYPES", types.get()) != 0) return false;
  return PyModule_AddFunctions(module, g_methods) == 0;
}

}  // namespace plotwick::tb_native
