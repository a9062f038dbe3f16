// The Python class EventWriter: one core EventWriter (one open event file),
// the constructor's logdir and the error policy chosen by on_error.
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "core/event_writer.h"
#include "base/utf8.h"
#include "python/common/args.h"
#include "python/common/errors.h"
#include "python/common/heap_type.h"
#include "python/plotwick/borrow.h"
#include "python/plotwick/pcm.h"
#include "python/plotwick/types.h"

namespace plotwick::py {
namespace {

// The C++ members are constructed in place after tp_alloc and destroyed in
// writer_dealloc.
struct WriterObject {
  PyObject_HEAD
  EventWriter writer;
  std::string logdir;
  OnError on_error;
  int64_t borrow_state;
};

WriterObject* as_writer(PyObject* self) { return reinterpret_cast<WriterObject*>(self); }

PyObject* handle_err(const WriterObject& self, const Status& status) {
  return handle_write_status(self.on_error, self.writer.file_path(), status);
}

const char* const kNewNames[] = {"logdir", "on_error"};
ParamTable kNewParams("EventWriter.__new__", kNewNames, 1);

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[2];
    if (!bind_tuple(kNewParams, args, kwargs, argv)) return nullptr;
    std::string_view logdir;
    std::string_view on_error = "raise";
    if (!to_text(argv[0], "logdir", &logdir)) return nullptr;
    if (argv[1] != nullptr && !to_text(argv[1], "on_error", &on_error)) return nullptr;

    // A failing create is raised whatever on_error says: the policy governs
    // only the writes made after construction.
    Result<EventWriter> created = EventWriter::create(logdir);
    if (!created.ok()) return to_python_error(created.error());

    // A bad policy leaves the new file, holding its version record; the
    // writer closes it.
    OnError policy;
    if (!parse_on_error(on_error, argv[1], &policy)) return nullptr;

    std::string logdir_copy(logdir);
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    WriterObject* w = as_writer(self);
    new (&w->writer) EventWriter(std::move(created.value()));
    new (&w->logdir) std::string(std::move(logdir_copy));
    w->on_error = policy;
    w->borrow_state = 0;
    return self;
  });
}

// Closes the event file (writing nothing), frees the object, then drops the
// instance's reference to its heap type.
void writer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  WriterObject* w = as_writer(self);
  w->writer.~EventWriter();
  w->logdir.~basic_string();
  free_instance(type, self);
  Py_DECREF(type);
}

const char* const kScalarNames[] = {"tag", "scalar_value", "global_step"};
ParamTable kScalarParams("EventWriter.add_scalar", kScalarNames, 2);

PyObject* add_scalar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[3];
    if (!bind_fastcall(kScalarParams, args, nargs, kwnames, argv)) return nullptr;
    WriterObject* w = as_writer(self);
    // Taken before conversion: __float__ or __index__ may call back into
    // this instance.
    Borrow borrow(w->borrow_state, Borrow::kExclusive);
    if (!borrow.ok()) return nullptr;
    std::string_view tag;
    float value;
    int64_t step = 0;
    if (!to_text(argv[0], "tag", &tag) || !to_f32(argv[1], "scalar_value", &value) ||
        (argv[2] != nullptr && !to_i64(argv[2], "global_step", &step))) {
      return nullptr;
    }
    return handle_err(*w, w->writer.write_scalar(step, tag, value));
  });
}

const char* const kAudioNames[] = {"tag", "pcm_data", "sample_rate", "global_step"};
ParamTable kAudioParams("EventWriter.add_audio", kAudioNames, 3);

PyObject* add_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[4];
    if (!bind_fastcall(kAudioParams, args, nargs, kwnames, argv)) return nullptr;
    WriterObject* w = as_writer(self);
    Borrow borrow(w->borrow_state, Borrow::kExclusive);
    if (!borrow.ok()) return nullptr;
    std::string_view tag;
    std::vector<float> samples;
    uint32_t sample_rate;
    int64_t step = 0;
    if (!to_text(argv[0], "tag", &tag) || !to_samples(argv[1], "pcm_data", &samples) ||
        !to_u32(argv[2], "sample_rate", &sample_rate) ||
        (argv[3] != nullptr && !to_i64(argv[3], "global_step", &step))) {
      return nullptr;
    }
    return handle_err(*w, w->writer.write_audio(step, tag, samples, sample_rate));
  });
}

// Every record is in the OS when its call returns, so there is nothing to
// flush; the access check still applies.
PyObject* flush(PyObject* self, PyObject*) {
  Borrow borrow(as_writer(self)->borrow_state, Borrow::kExclusive);
  if (!borrow.ok()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* get_logdir(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* {
    WriterObject* w = as_writer(self);
    Borrow borrow(w->borrow_state, Borrow::kShared);
    if (!borrow.ok()) return nullptr;
    return PyUnicode_FromStringAndSize(w->logdir.data(), static_cast<Py_ssize_t>(w->logdir.size()));
  });
}

PyObject* get_filename(PyObject* self, void*) {
  return call_guarded([&]() -> PyObject* {
    WriterObject* w = as_writer(self);
    Borrow borrow(w->borrow_state, Borrow::kShared);
    if (!borrow.ok()) return nullptr;
    const std::optional<std::string>& path = w->writer.file_path();
    if (!path || !is_valid_utf8(*path)) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
  });
}

PyMethodDef g_methods[] = {
    {"add_scalar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_scalar)),
     METH_FASTCALL | METH_KEYWORDS, "add_scalar($self, tag, scalar_value, global_step=0)\n--\n\n"},
    {"add_audio", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_audio)),
     METH_FASTCALL | METH_KEYWORDS, "add_audio($self, tag, pcm_data, sample_rate, global_step=0)\n--\n\n"},
    {"flush", flush, METH_NOARGS, "flush($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"logdir", get_logdir, nullptr, nullptr, nullptr},
    {"filename", get_filename, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("EventWriter(logdir, on_error=\"raise\")\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

PyType_Spec g_spec = {"builtins.EventWriter", sizeof(WriterObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyObject* event_writer_type() {
  static PyObject* type = nullptr;  // lives for the rest of the process
  if (type == nullptr) type = type_from_spec(&g_spec);
  return type;
}

}  // namespace plotwick::py
