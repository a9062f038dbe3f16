// read_columns_at: the column reader for a follower, which reads each file
// from where its previous read stopped and carries what it learned about the
// runs' tags from one read to the next.
#include <memory>
#include <string_view>
#include <vector>

#include "core/columns.h"
#include "python/common/args.h"
#include "python/common/errors.h"
#include "python/tb_native/columns.h"
#include "python/tb_native/native.h"

namespace plotwick::tb_native {
namespace {

using plotwick::py::call_guarded;
using plotwick::py::raise_text;

// (run, tag, plugin) triples.
bool known_plugins(PyObject* obj, std::vector<KnownPlugin>* out) {
  // Takes a list of its own from whatever `obj` iterates over, so the count read below stays right
  // even if the caller's sequence changes. Only a TypeError is reworded; an exception of another
  // type raised while iterating goes out as it is.
  py::Ref list_ref(PySequence_List(obj));
  if (!list_ref) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_text(PyExc_TypeError, "argument 'known' must be a sequence");
    }
    return false;
  }
  PyObject* list = list_ref.get();
  const Py_ssize_t n = py::list_size(list);
  // Sized once up front, so the reference `k` below stays valid. Triples keep their order and
  // duplicates stay; after a failure `out` is partly filled and must not be used.
  out->resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = py::list_item(list, i);
    KnownPlugin& k = (*out)[static_cast<size_t>(i)];
    if (!PyTuple_Check(item) || py::tuple_size(item) != 3) {
      raise_text(PyExc_TypeError, "argument 'known' must hold (run, tag, plugin) triples");
      return false;
    }
    if (!py::to_u32(py::tuple_item(item, 0), "run", &k.run)) return false;
    // Tags come back from a read as str with surrogate escapes: the same bytes go in.
    PyObject* tag = py::tuple_item(item, 1);
    if (!PyUnicode_Check(tag)) {
      raise_text(PyExc_TypeError, "argument 'tag' must be str");
      return false;
    }
    // Strict UTF-8 would refuse the escapes: a tag of the bytes 61 FF arrives as 'a' followed by
    // U+DCFF and is encoded back to the same two bytes. The copy into k.tag is made while `raw`
    // still holds them.
    py::Ref raw(PyUnicode_AsEncodedString(tag, "utf-8", "surrogateescape"));
    if (!raw) return false;
    k.tag.assign(py::bytes_data(raw.get()), static_cast<size_t>(py::bytes_size(raw.get())));
    std::string_view plugin;
    if (!py::to_text(py::tuple_item(item, 2), "plugin", &plugin)) return false;
    k.plugin.assign(plugin);
  }
  return true;
}

// The order fixes the argv indexes used in read_columns_at, from 0 for kind to 4 for known; change
// both together, along with the count of 5.
const char* const kNames[] = {"kind", "files", "threads", "stop_at_damage", "known"};
py::ParamTable kParams("read_columns_at", kNames, 5);

PyObject* read_columns_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[5];
    if (!py::bind_fastcall(kParams, args, nargs, kwnames, argv)) return nullptr;
    ReadOptions options;
    options.purge = false;
    options.follow = true;
    if (!parse_kind(argv[0], &options.kind)) return nullptr;
    uint32_t threads;
    if (!py::to_u32(argv[2], "threads", &threads)) return nullptr;
    // Zero threads is taken as one.
    options.threads = threads == 0 ? 1 : threads;
    // Any object is accepted, and its truth test may itself raise, which shows as -1.
    int stop = PyObject_IsTrue(argv[3]);
    if (stop < 0) return nullptr;
    options.stop_at_damage = stop != 0;
    std::vector<FileInput> files;
    // Lives in this scope so that whatever file_inputs stores in it lasts until read_as_dict has
    // returned.
    HeldViews views;
    if (!file_inputs(argv[1], true, &files, &views)) return nullptr;
    std::vector<KnownPlugin> known;
    if (!known_plugins(argv[4], &known)) return nullptr;
    // Only a pointer is stored, so `known` has to outlive the read.
    options.known = &known;

    return read_as_dict(files, options);
  });
}

// The function takes four parameters, unlike PyCFunction, hence the cast by way of a plain
// function pointer. The METH_FASTCALL and METH_KEYWORDS flags tell the interpreter which signature
// to call it with, so they must match it.
PyMethodDef g_methods[] = {
    {"read_columns_at", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_columns_at)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_columns_at(kind, files, threads, stop_at_damage, known)\n--\n\n"
     "read_columns without purging for a follower: files are (run, path or bytes-like, offset) triples,\n"
     "each read from its offset (the 'resume' offset an earlier read gave for it); known holds\n"
     "(run, tag, plugin) triples learned by earlier reads ('learned' of the result). A damaged region\n"
     "is counted once an intact record follows it; until then the file's resume offset stays before it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_follow(PyObject* module) { return PyModule_AddFunctions(module, g_methods) == 0; }

}  // namespace plotwick::tb_native
