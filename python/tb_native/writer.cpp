// plotwick_tb._native.Writer: the per-call paths of plotwick_tb's
// SummaryWriter (its Python class derives from this type). One writer owns
// at most one open event file; a write after close(), in a forked child or
// in an unpickled copy (_defer_open) opens a new one in the same directory.
// Calls from several threads take turns on a mutex: arguments are converted
// first (Python code may run there), then the record is built and written
// under the mutex, with the interpreter lock released while waiting and
// while large payloads are encoded and written.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "core/boxes.h"
#include "core/event_writer.h"
#include "core/gif.h"
#include "core/pr_curve.h"
#include "core/summaries.h"
#include "core/wav.h"
#include "python/common/args.h"
#include "python/common/errors.h"
#include "python/tb_native/convert.h"
#include "python/tb_native/native.h"
#include "python/tb_native/payloads.h"

namespace plotwick::tb_native {
namespace {

using py::bind_fastcall;
using py::call_guarded;
using py::Params;
using py::ParamTable;
using Value = tb::Summary::Value;

// Payloads above this many elements are built without the interpreter lock.
constexpr size_t kLargePayload = 1 << 16;

// fork(): writers that write without the interpreter lock hold this shared;
// the fork handler takes it exclusively, so that no mutex is copied into the
// child held. The child's generation differs from every writer's file, so a
// writer used in the child opens a file of its own. The child gets a fresh
// guard: the lock it inherits records the parent thread as its owner, which
// the child's thread is not.
std::shared_mutex* g_fork_guard = new std::shared_mutex;
// Starts at 0 in the first process. A child counts one higher than its parent at the time of the
// fork, so a file opened at generation 0 is stale in the child (1) and in a grandchild (2).
std::atomic<uint64_t> g_fork_generation{0};

// Waits until the writers that run without the interpreter lock have left their critical sections.
// They give the guard back before asking for the interpreter lock again, so a forking thread that
// holds that lock does not deadlock here.
void before_fork() { g_fork_guard->lock(); }
void after_fork_parent() { g_fork_guard->unlock(); }
// Runs in the child on its single surviving thread, so replacing the pointer needs no lock of its
// own. Raising the generation is what makes ensure_open drop the inherited file at the child's
// next write.
void after_fork_child() {
  g_fork_guard = new std::shared_mutex;  // the inherited one is left as it is
  g_fork_generation.fetch_add(1);
}

// State of one writer. `mu` guards the file, the segment and the settings once the object exists.
// The memory comes raw from the type's allocator, so writer_new constructs the C++ members by hand
// and writer_dealloc destroys them by hand; a member added here needs a line in both.
struct WriterObject {
  PyObject_HEAD std::mutex* mu;  // on the heap: the object memory comes from tp_alloc
  // Empty before the first open, after close() and after a segment is taken. Code that needs a
  // file goes through ensure_open instead of testing this alone, since a file inherited over a
  // fork is present but not usable.
  std::optional<EventWriter> file;
  // The fork generation in which `file` was opened. It stays as it is when the file is closed, so
  // _take_segment can still tell a segment of this process from one inherited over a fork.
  uint64_t generation;
  std::string logdir;
  std::string suffix;
  std::optional<int64_t> purge_step;
  py::OnError on_error;
  // Set as the last step of a successful _open. Until then the writing methods and _settings raise
  // RuntimeError through check_configured.
  bool configured;
  bool defer_open;  // _open configures only: the first write creates the file
  // A log dir at a URL: events go into `segment`, an event file built in
  // memory, which the Python layer takes (_take_segment) and stores. After
  // a write that brings it to segment_limit bytes, the writer's _seal() is
  // called.
  bool segmented;
  // The MemorySink in `file` keeps a pointer to this string, so the string object has to stay
  // where it is and outlive the file. Its contents may be swapped out or cleared, as long as the
  // file is reset along with that.
  std::string segment;
  size_t segment_start;  // the size of its version record: more is events
  // Compared with the full size of the segment, version record included. The check comes after a
  // write, so a segment can end up larger than this by the size of its last event.
  size_t segment_limit;
};

WriterObject* as_writer(PyObject* self) { return reinterpret_cast<WriterObject*>(self); }

// ---- the file and the error policy ----

// Opens a new event file when there is none usable (never opened, closed, or
// opened before a fork). torch writes purge_step's two events into the first
// file only.
Status ensure_open(WriterObject* w) {
  const uint64_t gen = g_fork_generation.load();
  // The usual path: a file opened in this process is reused. Both tests are needed, since a forked
  // child inherits a file that is present but carries the parent's generation.
  if (w->file && w->generation == gen) return Unit{};
  // The old file goes first: in segmented mode its sink points at w->segment, which is cleared
  // just below.
  w->file.reset();
  if (w->segmented) {
    // A forked child starts its own segment: the parent stores what it holds.
    w->segment.clear();
    // The sink appends to w->segment, so the encoded events pile up in memory in the order they
    // are written.
    w->file.emplace(EventWriter::over_sink(std::make_unique<MemorySink>(&w->segment), WriterEnv::system().clock));
    w->generation = gen;
    // An event file begins with a version record. Over a sink it is written here by hand, and the
    // size after it becomes segment_start, the mark by which _take_segment tells an empty segment
    // from one with events.
    Status s = w->file->write(0, tb::Event::What(std::in_place_index<tb::Event::kFileVersion>, "brain.Event:2"));
    w->segment_start = w->segment.size();
    if (!s) return s;
  } else {
    auto created = EventWriter::create(w->logdir, WriterEnv::system(), w->suffix);
    if (!created) {
      // core says so in a message (plotwick's text); torch's users catch
      // OSError, and Python's own open() raises NotADirectoryError there.
      auto mode = stat_mode(w->logdir);
      // Turns core's plain message into ENOTDIR if the log dir's path is a regular file, for
      // example a file called "runs" where a directory "runs" was wanted. Errors of another kind,
      // or a path that is no regular file, keep core's own error.
      if (created.error().kind() == Error::Kind::Msg && mode && S_ISREG(mode.value())) {
        return Error(IoError::os(ENOTDIR));
      }
      return std::move(created).error();
    }
    w->file.emplace(std::move(created).value());
    w->generation = gen;
  }
  // With purge_step = 10 the new file gets a second version event at step 10, then a session START
  // at step 10. With a deferred open this happens at the first write instead of in _open.
  if (w->purge_step) {
    const int64_t step = *w->purge_step;
    // Cleared before the two writes, so a file opened later, after close() or a failure, does not
    // purge again.
    w->purge_step.reset();
    Status s = w->file->write(step, tb::Event::What(std::in_place_index<tb::Event::kFileVersion>, "brain.Event:2"));
    if (!s) return s;
    tb::SessionLog start;
    start.status = 1;  // START
    return w->file->write(step, tb::Event::What(std::in_place_index<tb::Event::kSessionLog>, start));
  }
  return Unit{};
}

// A failed write or open as torch's writer and Python's files raise it:
// OSError with its errno, naming the event file (the log dir when none is
// open). Other failures (a clock before 1970) are ValueError.
PyObject* raise_failure(WriterObject* w, const Error& error) {
  if (error.kind() != Error::Kind::Io) return py::to_python_error(error);
  // A file without a path, or no file, gives nullopt, and the log dir is named instead. The
  // conditional makes a temporary optional; binding it to a const reference keeps it alive until
  // the return.
  const std::optional<std::string>& path = w->file ? w->file->file_path() : std::nullopt;
  return py::raise_os_error_at(error.io(), path ? *path : w->logdir);
}

// on_error: "raise" raises the failure (raise_failure), "log" reports it on
// file descriptor 2 (as plotwick.EventWriter does) and returns None.
PyObject* handle_err(WriterObject* w, const Status& status) {
  // Handles just the failures that must raise. Success and the "log" policy both go on to
  // handle_write_status, which is told the policy, the path to name and the status.
  if (!status.ok() && w->on_error == py::OnError::Raise) return raise_failure(w, status.error());
  // No file: it could not be opened (after close(), a fork or unpickling), so the log dir is named.
  if (!w->file) return py::handle_write_status(w->on_error, std::optional<std::string>(w->logdir), status);
  return py::handle_write_status(w->on_error, w->file->file_path(), status);
}

// Runs `write(EventWriter&) -> Status` under the writer's mutex. With
// `release` (a large payload) or when the mutex is taken, the interpreter
// lock is released first; it is taken back only after the mutex is given up,
// so a thread holding the mutex never waits for the interpreter.
template <class F>
PyObject* locked(WriterObject* w, bool release, F&& write) {
  Status status = Unit{};
  bool full = false;
  // Opens the file if needed, then writes; a failed open skips the write. `full` is worked out
  // here because the segment may be read only under the mutex, and another thread could change it
  // once the mutex is free.
  auto body = [&] {
    status = ensure_open(w);
    if (status) status = write(*w->file);
    full = w->segmented && w->segment.size() >= w->segment_limit;
  };
  // The cheap path for small payloads: the mutex is free, so the interpreter lock is kept. A fork
  // made from Python needs that lock too and cannot fall into this branch, which is why the fork
  // guard is not taken here. When try_lock fails the other branch waits with the interpreter
  // released.
  if (!release && w->mu->try_lock()) {
    std::lock_guard lock(*w->mu, std::adopt_lock);
    body();
  } else {
    // The order matters: interpreter lock released, fork guard shared, then the mutex. Destructors
    // run in reverse, so the mutex and the guard are both given up before this thread waits for
    // the interpreter. Another order could deadlock with before_fork or with a thread that blocks
    // on the mutex while holding the interpreter lock.
    py::GilReleased unlocked;
    std::shared_lock fork(*g_fork_guard);
    std::lock_guard lock(*w->mu);
    body();
  }
  PyObject* result = handle_err(w, status);
  // _seal runs with the mutex free, because the Python layer takes the segment through
  // _take_segment, which locks the same non-recursive mutex. It is skipped when the write has
  // raised, so no Python code is called with an exception pending.
  if (result != nullptr && full) {
    PyObject* sealed = PyObject_CallMethod(reinterpret_cast<PyObject*>(w), "_seal", nullptr);
    // An exception from _seal becomes the result of the add_* call, although the event itself is
    // already in the segment.
    if (sealed == nullptr) Py_CLEAR(result);
    Py_XDECREF(sealed);
  }
  return result;
}

// Writes one finished summary value as one event. `release` says that the payload is large enough
// to write without the interpreter lock; a missing walltime is passed on as such.
PyObject* write_value(WriterObject* w, bool release, int64_t step, std::optional<double> walltime, Value value) {
  return locked(w, release, [&](EventWriter& f) {
    std::vector<Value> values;
    // Moved in with push_back, since an initializer list would copy the value, and an encoded
    // image or clip can be large.
    values.push_back(std::move(value));
    return f.write_values(step, std::move(values), walltime);
  });
}

bool check_configured(WriterObject* w) {
  if (w->configured) return true;
  PyErr_SetString(PyExc_RuntimeError, "the writer was not initialised (SummaryWriter.__init__ was not called)");
  return false;
}

// The writer of a call whose arguments bound into `argv`: null with an
// exception set when they do not bind or the writer was never opened.
inline WriterObject* bind_writer(PyObject* self, const Params& params, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, PyObject** argv) {
  // Binding comes first, so a call with wrong arguments gets its TypeError even on a writer that
  // was not initialised.
  if (!bind_fastcall(params, args, nargs, kwnames, argv)) return nullptr;
  WriterObject* w = as_writer(self);
  return check_configured(w) ? w : nullptr;
}

// The arguments every add_* shares: the tag (a str), global_step and walltime.
bool common_args(PyObject* tag, PyObject* step, PyObject* walltime, std::string_view* tag_out, int64_t* step_out,
                 std::optional<double>* walltime_out) {
  // Checked by hand so that the message names the type that came, for example "expected str, got
  // 'int'". The checks run in the order tag, global_step, walltime, and the first to fail decides
  // the exception.
  if (!PyUnicode_Check(tag)) {
    return argument_fail(PyExc_TypeError, "tag", std::string("expected str, got '") + py::type_name(tag) + "'");
  }
  if (!py::to_text(tag, "tag", tag_out)) return false;
  *step_out = 0;
  // Left out and None both mean step 0, which is set just before; to_step overwrites it for a
  // given step.
  if (step != nullptr && step != Py_None && !to_step(step, "global_step", step_out)) return false;
  return to_walltime(walltime, "walltime", walltime_out);
}

// Python truth: 1, "x" or True give true; None, 0 or "" give false, and so does an argument left
// out. An object whose __bool__ raises makes this return false with that exception set.
bool to_flag(PyObject* obj, bool* out) {
  if (obj == nullptr) {
    *out = false;
    return true;
  }
  int r = PyObject_IsTrue(obj);
  if (r < 0) return false;
  *out = r == 1;
  return true;
}

// ---- construction ----

PyObject* writer_new(PyTypeObject* type, PyObject*, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    // Allocated before the object, so running out of memory here leaves nothing half built. If the
    // object's allocation then fails, the mutex is freed by hand, as no object owns it yet.
    auto* mu = new std::mutex;
    PyObject* self = py::alloc_instance(type);
    if (self == nullptr) {
      delete mu;
      return nullptr;
    }
    WriterObject* w = as_writer(self);
    w->mu = mu;
    // Placement new starts the lifetimes of the C++ members in the raw memory. Assigning to them
    // instead would use objects that do not exist yet. They must all be built here, since
    // writer_dealloc destroys them even if _open was not called.
    new (&w->file) std::optional<EventWriter>();
    new (&w->logdir) std::string();
    new (&w->suffix) std::string();
    new (&w->purge_step) std::optional<int64_t>();
    w->generation = 0;
    w->on_error = py::OnError::Raise;
    w->configured = false;
    w->defer_open = false;
    w->segmented = false;
    new (&w->segment) std::string();
    w->segment_start = 0;
    w->segment_limit = 0;
    return self;
  });
}

// Arguments are taken by the Python class's __init__.
int writer_init(PyObject*, PyObject*, PyObject*) { return 0; }

// Ends what writer_new began. The type is read first, because the object's memory is gone after
// free_instance. Instances of a heap type hold a reference to it, which is dropped last.
void writer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // A Python subclass's own dealloc has cleared its __dict__ already.
  WriterObject* w = as_writer(self);
  // The file must go before the segment, because a segmented file writes through a pointer to that
  // string.
  w->file.~optional();
  w->logdir.~basic_string();
  w->suffix.~basic_string();
  w->purge_step.~optional();
  w->segment.~basic_string();
  delete w->mu;
  py::free_instance(type, self);
  Py_DECREF(type);
}

const char* const kOpenNames[] = {"logdir", "filename_suffix", "on_error", "purge_step", "segment_bytes"};
// The number is how many leading names are required: here logdir, filename_suffix and on_error. An
// optional argument that was left out arrives in argv as null, so the code below tests for null as
// well as None. A name's place in the array is its index in argv.
ParamTable kOpenParams("Writer._open", kOpenNames, 3);

// _open(logdir, filename_suffix, on_error, purge_step=None, segment_bytes=None):
// with segment_bytes, events go into segments in memory (_take_segment),
// nothing is written here and logdir only names them in errors. Otherwise
// creates the first event file now (a failure is raised whatever on_error says), unless
// _defer_open was called: then the first write creates it, as after close().
PyObject* writer_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[5];
    if (!bind_fastcall(kOpenParams, args, nargs, kwnames, argv)) return nullptr;
    WriterObject* w = as_writer(self);
    // 0 means no segments, so segment_bytes=0 acts like None: w->segmented stays false and an
    // event file is created on disk.
    uint32_t segment_bytes = 0;
    if (argv[4] != nullptr && argv[4] != Py_None && !py::to_u32(argv[4], "segment_bytes", &segment_bytes)) {
      return nullptr;
    }
    std::string_view logdir, suffix, on_error;
    if (!py::to_text(argv[0], "log_dir", &logdir) || !py::to_text(argv[1], "filename_suffix", &suffix) ||
        !py::to_text(argv[2], "on_error", &on_error)) {
      return nullptr;
    }
    // The policy, like purge_step below, is converted into a local before the mutex is taken. A
    // bad argument thus leaves the writer untouched, and code run by a conversion cannot meet a
    // held mutex.
    py::OnError policy;
    if (!py::parse_on_error(on_error, argv[2], &policy)) return nullptr;
    std::optional<int64_t> purge;
    if (argv[3] != nullptr && argv[3] != Py_None) {
      int64_t p;
      if (!to_step(argv[3], "purge_step", &p)) return nullptr;
      purge = p;
    }
    std::lock_guard lock(*w->mu);
    // Tested under the mutex. A second _open after a successful one is refused instead of
    // replacing the log dir under a file in use.
    if (w->configured) {
      PyErr_SetString(PyExc_RuntimeError, "the writer is already open");
      return nullptr;
    }
    w->logdir = std::string(logdir);
    w->suffix = std::string(suffix);
    w->purge_step = purge;
    w->on_error = policy;
    w->segmented = segment_bytes != 0;
    w->segment_limit = static_cast<size_t>(segment_bytes);
    // A failed open returns before `configured` is set, so _open can be called again, for example
    // once the directory can be created. The other methods keep refusing until one call succeeds.
    if (!w->defer_open) {
      Status s = ensure_open(w);
      if (!s) return raise_failure(w, s.error());
    }
    w->configured = true;
    Py_RETURN_NONE;
  });
}

// _defer_open(): the next _open creates no file. An unpickled writer is a
// new writer on the same log dir; opening on first write leaves no empty
// event file behind in a process that never logs (a DataLoader worker
// started each epoch, say).
PyObject* writer_defer_open(PyObject* self, PyObject*) {
  WriterObject* w = as_writer(self);
  std::lock_guard lock(*w->mu);
  w->defer_open = true;
  Py_RETURN_NONE;
}

// _settings() -> (logdir, filename_suffix, on_error): what _open was given,
// all a new writer on the same log dir needs (pickling carries only these).
PyObject* writer_settings(PyObject* self, PyObject*) {
  WriterObject* w = as_writer(self);
  if (!check_configured(w)) return nullptr;
  std::lock_guard lock(*w->mu);
  // Maps the policy back to the words that on_error takes, so the tuple can be handed to _open as
  // it is. purge_step is left out, so a copy made from these settings does not purge the log a
  // second time.
  const char* policy = w->on_error == py::OnError::Raise ? "raise" : "log";
  return Py_BuildValue("(s#s#s)", w->logdir.data(), static_cast<Py_ssize_t>(w->logdir.size()), w->suffix.data(),
                       static_cast<Py_ssize_t>(w->suffix.size()), policy);
}

// _take_segment() -> bytes or None: a log dir at a URL's open segment, a
// whole event file, if it holds any event; the next write starts a new one.
// A forked child takes nothing of what its parent held.
PyObject* writer_take_segment(PyObject* self, PyObject*) {
  return call_guarded([&]() -> PyObject* {
    WriterObject* w = as_writer(self);
    // Filled under the mutex by a swap, which copies no bytes. The Python bytes object is made
    // further down, with the interpreter lock held again.
    std::string taken;
    {
      py::GilReleased unlocked;
      std::shared_lock fork(*g_fork_guard);
      std::lock_guard lock(*w->mu);
      // Taken only if the segment belongs to this process and is longer than its version record.
      // If the record took 24 bytes, a size of 24 means no events and gives None, and 25 or more
      // is taken whole. It works after _close_file too, since closing leaves the segment's bytes
      // in place.
      if (w->segmented && w->generation == g_fork_generation.load() && w->segment.size() > w->segment_start) {
        taken.swap(w->segment);
      }
      // After a take the file is dropped, so the next write goes through ensure_open and starts a
      // segment with its own version record. In a forked child the inherited file and bytes are
      // dropped. An open segment without events is kept as it is for later writes.
      if (!taken.empty() || w->generation != g_fork_generation.load()) {
        w->file.reset();
        w->segment.clear();
      }
    }
    if (taken.empty()) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(taken.data(), static_cast<Py_ssize_t>(taken.size()));
  });
}

// ---- scalars ----

const char* const kScalarNames[] = {"tag", "scalar_value", "global_step", "walltime", "new_style", "double_precision"};
ParamTable kScalarParams("add_scalar", kScalarNames, 2);

// Has two forms. With new_style the value becomes a tensor summary, of double precision if asked;
// otherwise it is narrowed to float32 and written by write_scalar without building a Value first.
// double_precision has no effect in the second form.
PyObject* add_scalar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[6];
    WriterObject* w = bind_writer(self, kScalarParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    std::string_view tag;
    int64_t step;
    std::optional<double> walltime;
    double value;
    bool new_style, double_precision;
    if (!common_args(argv[0], argv[2], argv[3], &tag, &step, &walltime) ||
        !to_number(argv[1], "scalar_value", &value) || !to_flag(argv[4], &new_style) ||
        !to_flag(argv[5], &double_precision)) {
      return nullptr;
    }
    if (new_style) return write_value(w, false, step, walltime, summaries::scalar_tensor(tag, value, double_precision));
    // Rounds to the nearest float32: 0.1 is stored as about 0.100000001.
    const float f = static_cast<float>(value);
    return locked(w, false, [&](EventWriter& file) { return file.write_scalar(step, tag, f, walltime); });
  });
}

// ---- histograms ----

const char* const kHistNames[] = {"tag", "values", "global_step", "bins", "walltime", "max_bins"};
ParamTable kHistParams("add_histogram", kHistNames, 2);

// Works in four steps: read the values as float32 or double, settle the bin edges from `bins`,
// count with the interpreter lock released for large input, then write. The spans below point into
// `a`, `doubles` or `own_edges`, so those have to live until the value is built.
PyObject* add_histogram(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[6];
    WriterObject* w = bind_writer(self, kHistParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    std::string_view tag;
    int64_t step;
    std::optional<double> walltime;
    if (!common_args(argv[0], argv[2], argv[4], &tag, &step, &walltime)) return nullptr;
    NumArray a;
    // Bounds the element count by the room that a copy as doubles takes, eight bytes an element,
    // whether or not such a copy turns out to be needed.
    auto fits = [](const NumArray& arr) { return check_size(arr.count, sizeof(double), "values"); };
    if (!to_array(argv[1], "values", &a, fits)) return nullptr;
    if (a.count == 0) return argument_fail(PyExc_ValueError, "values", "the input has no element"), nullptr;
    // float32 is read where it lies; every other type as doubles.
    std::vector<double> doubles;
    // An int or float16 array is copied into `doubles` here, before the span over it is made
    // below; filling the vector after that would leave the span dangling. For float64 the span is
    // pointed at the input itself two lines further down.
    if (a.storage != Storage::kF64 && a.storage != Storage::kF32 && !to_doubles(a, &doubles, "values")) return nullptr;
    std::span<const float> floats;
    std::span<const double> values = doubles;
    if (a.storage == Storage::kF32) floats = {static_cast<const float*>(a.data), a.count};
    if (a.storage == Storage::kF64) values = {static_cast<const double*>(a.data), a.count};
    const bool as_float = a.storage == Storage::kF32;

    std::optional<int64_t> max_bins;
    if (argv[5] != nullptr && argv[5] != Py_None) {
      int64_t m;
      // A bool is an int to Python, so True would pass as one bin without the first test. When the
      // conversion fails with its own exception, that one is kept; otherwise a TypeError is set.
      if (PyBool_Check(argv[5]) || !py::to_i64(argv[5], "max_bins", &m)) {
        if (!PyErr_Occurred()) argument_fail(PyExc_TypeError, "max_bins", "expected an int or None");
        return nullptr;
      }
      if (m < 1)
        return argument_fail(PyExc_ValueError, "max_bins", "expected at least 1, got " + std::to_string(m)), nullptr;
      max_bins = m;
    }

    PyObject* bins = argv[3];
    std::vector<double> own_edges;
    std::span<const double> edges;
    bool uniform = false;
    // `bins` decides the edges: left out or "tensorflow" gives the fixed edges, an int that many
    // equal bins, another string a numpy rule name, and anything else is read as the edges
    // themselves.
    bool named_tf =
        bins == nullptr || (PyUnicode_Check(bins) && PyUnicode_CompareWithASCIIString(bins, "tensorflow") == 0);
    if (named_tf) {
      edges = summaries::tensorflow_edges();
    } else if (PyLong_Check(bins) && !PyBool_Check(bins)) {
      int64_t n;
      if (!py::to_i64(bins, "bins", &n)) return nullptr;
      if (n < 1)
        return argument_fail(PyExc_ValueError, "bins", "expected a positive number of bins, got " + std::to_string(n)),
               nullptr;
      // n bins need n + 1 edges. For n = 30 this checks 31 entries of 24 bytes each, two doubles
      // and one int64, before anything of that size is allocated.
      if (!check_size(static_cast<size_t>(n) + 1, 2 * sizeof(double) + sizeof(int64_t), "bins")) return nullptr;
      // The edges depend on the data, so they are computed from the same float32 or double view
      // that is counted later. This is the one case that sets `uniform`, which tells the histogram
      // code that the bins are of equal width.
      auto made = as_float ? summaries::uniform_edges(floats, n) : summaries::uniform_edges(values, n);
      if (!made) return argument_fail(PyExc_ValueError, "values", made.error().display()), nullptr;
      own_edges = std::move(made).value();
      edges = own_edges;
      uniform = true;
    } else if (PyUnicode_Check(bins)) {
      // Gets the caller's object rather than the converted array, and runs with the interpreter
      // lock held.
      if (!numpy_edges(argv[1], bins, &own_edges)) return nullptr;
      edges = own_edges;
    } else {
      NumArray e;
      if (!to_array(bins, "bins", &e) || !to_doubles(e, &own_edges, "bins")) return nullptr;
      if (e.shape.size() != 1 || own_edges.size() < 2) {
        return argument_fail(PyExc_ValueError, "bins",
                             "expected \"tensorflow\", a rule name, an int or at least two edges"),
               nullptr;
      }
      for (size_t i = 1; i < own_edges.size(); ++i) {
        // Written as a negated <= so that a NaN edge is refused too, as comparisons with NaN are
        // false. Equal neighbours pass: [0, 1, 1, 2] is accepted, [0, 2, 1] is not.
        if (!(own_edges[i - 1] <= own_edges[i])) {
          return argument_fail(PyExc_ValueError, "bins", "the edges must increase monotonically"), nullptr;
        }
      }
      edges = own_edges;
    }

    // 65536 elements are still handled under the interpreter lock; 65537 release it.
    const bool release = a.count > kLargePayload;
    auto build = [&] {
      return as_float ? summaries::histogram(tag, floats, edges, uniform, max_bins)
                      : summaries::histogram(tag, values, edges, uniform, max_bins);
    };
    // A Result holds either a value or an error, so it starts as an empty error that build()
    // replaces. It is declared outside the block so that it outlives the unlocked section.
    Result<Value, Error> built = Error::msg("");
    {
      std::optional<py::GilReleased> unlocked;
      // The lock comes back at the end of this block, since raising below needs it. write_value
      // then releases it again for the write, so another thread's event may be written in between.
      if (release) unlocked.emplace();
      built = build();
    }
    if (!built) return argument_fail(PyExc_ValueError, "values", built.error().display()), nullptr;
    return write_value(w, release, step, walltime, std::move(built).value());
  });
}

// ---- images ----

PyObject* write_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Params& params,
                      const char* default_formats) {
  PyObject* argv[5];
  WriterObject* w = bind_writer(self, params, args, nargs, kwnames, argv);
  if (w == nullptr) return nullptr;
  std::string_view tag;
  int64_t step;
  std::optional<double> walltime;
  if (!common_args(argv[0], argv[2], argv[3], &tag, &step, &walltime)) return nullptr;
  NumArray a;
  arrays::Pixels px;
  PyObject* formats = argv[4];
  PyObject* default_obj = nullptr;
  // Only the default string is a new reference; a string from the caller is borrowed. default_obj
  // remembers which of the two it is, so the release below frees ours alone. It comes after
  // to_array because the check reads `formats`.
  if (formats == nullptr) formats = default_obj = PyUnicode_FromString(default_formats);
  arrays::Geometry geometry;
  bool ok = formats != nullptr && to_array(argv[1], "img_tensor", &a, [&](const NumArray& arr) {
              return image_geometry(arr, formats, &geometry);
            });
  Py_XDECREF(default_obj);
  if (!ok) return nullptr;
  arrays::view_pixels(a, geometry, &px);  // `a` holds the input's buffer until the end of the call
  // Goes by the bytes of the image to be encoded, not by the number of input elements.
  const bool release = geometry.out_bytes() > kLargePayload;
  Result<Value, Error> built = Error::msg("");
  {
    std::optional<py::GilReleased> unlocked;
    if (release) unlocked.emplace();
    built = summaries::image(tag, px.bytes, px.height, px.width, px.channels);
  }
  if (!built) {
    // A failure of the I/O kind becomes OSError; the rest are blamed on img_tensor as ValueError.
    if (built.error().kind() == Error::Kind::Io) return py::raise_os_error(built.error().io()), nullptr;
    return argument_fail(PyExc_ValueError, "img_tensor", built.error().display()), nullptr;
  }
  return write_value(w, release, step, walltime, std::move(built).value());
}

const char* const kImageNames[] = {"tag", "img_tensor", "global_step", "walltime", "dataformats"};
ParamTable kImageParams("add_image", kImageNames, 2);
// Uses the same names and required count as add_image, so the two signatures stay alike; the
// separate table carries the method name.
ParamTable kImagesParams("add_images", kImageNames, 2);

PyObject* add_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] { return write_image(self, args, nargs, kwnames, kImageParams, "CHW"); });
}

PyObject* add_images(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&] { return write_image(self, args, nargs, kwnames, kImagesParams, "NCHW"); });
}

// ---- text ----

const char* const kTextNames[] = {"tag", "text_string", "global_step", "walltime"};
ParamTable kTextParams("add_text", kTextNames, 2);

PyObject* add_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[4];
    WriterObject* w = bind_writer(self, kTextParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    std::string_view tag, text;
    int64_t step;
    std::optional<double> walltime;
    if (!common_args(argv[0], argv[2], argv[3], &tag, &step, &walltime)) return nullptr;
    if (!PyUnicode_Check(argv[1])) {
      return argument_fail(PyExc_TypeError, "text_string",
                           std::string("expected str, got '") + py::type_name(argv[1]) + "'"),
             nullptr;
    }
    if (!py::to_text(argv[1], "text_string", &text)) return nullptr;
    // Counts UTF-8 bytes, not characters: 30000 characters of three bytes are 90000 and pass the
    // threshold. The summary is built as an argument of write_value, still under the interpreter
    // lock, so the release covers just the write.
    const bool release = text.size() > kLargePayload;
    return write_value(w, release, step, walltime, summaries::text(tag, text));
  });
}

// ---- audio ----

const char* const kAudioNames[] = {"tag", "snd_tensor", "global_step", "sample_rate", "walltime"};
ParamTable kAudioParams("add_audio", kAudioNames, 2);

PyObject* add_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[5];
    WriterObject* w = bind_writer(self, kAudioParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    std::string_view tag;
    int64_t step;
    std::optional<double> walltime;
    if (!common_args(argv[0], argv[2], argv[4], &tag, &step, &walltime)) return nullptr;
    int64_t rate = 44100;
    if (argv[3] != nullptr) {
      // As for max_bins, True is not taken as the number 1.
      if (PyBool_Check(argv[3]) || !py::to_i64(argv[3], "sample_rate", &rate)) {
        if (!PyErr_Occurred()) argument_fail(PyExc_TypeError, "sample_rate", "expected an int");
        return nullptr;
      }
      // The limit keeps rate * 4 within 32 bits: a stereo frame of 16-bit samples is 4 bytes, and
      // a WAV header stores bytes per second as 32 bits. 1073741823 * 4 = 4294967292 still fits.
      if (rate < 1 || rate > int64_t{UINT32_MAX} / 4) {
        return argument_fail(PyExc_ValueError, "sample_rate",
                             "expected 1 to 1073741823 samples per second, got " + std::to_string(rate)),
               nullptr;
      }
    }
    NumArray a;
    std::vector<int16_t> pcm;
    uint16_t channels;
    auto fits = [](const NumArray& arr) { return check_size(arr.count, sizeof(double), "snd_tensor"); };
    // to_pcm yields 16-bit samples and the channel count from the array's type and shape. It runs
    // with the interpreter lock held, as does the encoding below; only the write of a large clip
    // releases it.
    if (!to_array(argv[1], "snd_tensor", &a, fits) || !to_pcm(a, &pcm, &channels)) return nullptr;
    auto built = summaries::audio_pcm16(tag, pcm, channels, static_cast<uint32_t>(rate));
    if (!built) return py::raise_os_error(built.error());
    return write_value(w, pcm.size() > kLargePayload, step, walltime, std::move(built).value());
  });
}

// ---- hparams ----

bool to_hparam_value(PyObject* obj, hparams::Value* out) {
  // Bools are tested first, because as_double would otherwise turn True into the number 1.0. What
  // is neither bool nor str has to convert to a double.
  if (PyBool_Check(obj)) {
    out->kind.emplace<hparams::Value::kBoolValue>(obj == Py_True);
  } else if (PyUnicode_Check(obj)) {
    std::string_view s;
    if (!py::to_text(obj, "hparam_dict", &s)) return false;
    out->kind.emplace<hparams::Value::kStringValue>(s);
  } else {
    double d;
    if (!py::as_double(obj, &d)) return false;
    out->kind.emplace<hparams::Value::kNumberValue>(d);
  }
  return true;
}

const char* const kHparamsNames[] = {"params", "metric_tags", "global_step"};
ParamTable kHparamsParams("Writer._write_hparams", kHparamsNames, 3);

// _write_hparams([(name, value, domain list or None), ...], [metric tag, ...],
// global_step): the experiment, session start and session end events.
// Checked by the Python caller; values are bool, float or str.
PyObject* write_hparams(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[3];
    WriterObject* w = bind_writer(self, kHparamsParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    if (!PyList_Check(argv[0]) || !PyList_Check(argv[1])) {
      PyErr_SetString(PyExc_TypeError, "_write_hparams takes two lists");
      return nullptr;
    }
    std::vector<summaries::HParam> params;
    for (Py_ssize_t i = 0; i < py::list_size(argv[0]); ++i) {
      PyObject* item = py::list_item(argv[0], i);
      if (!PyTuple_Check(item) || py::tuple_size(item) != 3) {
        PyErr_SetString(PyExc_TypeError, "_write_hparams: each parameter is a (name, value, domain) tuple");
        return nullptr;
      }
      summaries::HParam p;
      std::string_view name;
      if (!py::to_text(py::tuple_item(item, 0), "hparam_dict", &name) ||
          !to_hparam_value(py::tuple_item(item, 1), &p.value)) {
        return nullptr;
      }
      p.name = std::string(name);
      PyObject* domain = py::tuple_item(item, 2);
      // None leaves domain_discrete unset, which is not the same as an empty list: that one sets
      // it with no values in it.
      if (domain != Py_None) {
        if (!PyList_Check(domain)) {
          PyErr_SetString(PyExc_TypeError, "_write_hparams: a domain is a list or None");
          return nullptr;
        }
        p.domain_discrete.emplace();
        for (Py_ssize_t j = 0; j < py::list_size(domain); ++j) {
          hparams::Value v;
          if (!to_hparam_value(py::list_item(domain, j), &v)) return nullptr;
          p.domain_discrete->push_back(std::move(v));
        }
      }
      params.push_back(std::move(p));
    }
    std::vector<std::string> tags;
    for (Py_ssize_t i = 0; i < py::list_size(argv[1]); ++i) {
      std::string_view t;
      if (!py::to_text(py::list_item(argv[1], i), "metric_dict", &t)) return nullptr;
      tags.emplace_back(t);
    }
    int64_t step = 0;
    if (argv[2] != Py_None && !to_step(argv[2], "global_step", &step)) return nullptr;
    std::vector<Value> values = summaries::hparams(params, tags);
    // One event per value, in the order summaries::hparams returns them. The mutex is held over
    // the whole loop, so events from other threads cannot land between them. A failure stops the
    // loop, and the events already written stay in the file.
    return locked(w, false, [&](EventWriter& f) -> Status {
      for (Value& v : values) {
        std::vector<Value> one;
        one.push_back(std::move(v));
        Status s = f.write_values(step, std::move(one));
        if (!s) return s;
      }
      return Unit{};
    });
  });
}

// ---- events encoded by the Python layer ----

const char* const kEventNames[] = {"event", "global_step", "walltime"};
ParamTable kEventParams("Writer._write_event", kEventNames, 3);

// _write_event(event, global_step, walltime): `event` is the encoding of an
// Event (bytes), built by the Python layer or handed to FileWriter by torch,
// TensorBoard or tensorboardX; it is decoded, so that only a well-formed
// event reaches the file, and written stamped with global_step (None: the
// event's own step) and walltime (None: now).
PyObject* write_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[3];
    WriterObject* w = bind_writer(self, kEventParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    if (!PyBytes_Check(argv[0])) {
      PyErr_SetString(PyExc_TypeError, "_write_event takes the encoded event as bytes");
      return nullptr;
    }
    std::optional<int64_t> step;
    std::optional<double> walltime;
    // emplace() makes the optional hold a value and hands to_step the address to fill. With None
    // it stays empty, and the decoded event's step is used below.
    if (argv[1] != Py_None && !to_step(argv[1], "global_step", &step.emplace())) return nullptr;
    if (!to_walltime(argv[2], "walltime", &walltime)) return nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(py::bytes_data(argv[0]));
    const auto size = static_cast<size_t>(py::bytes_size(argv[0]));
    const bool release = size > kLargePayload;
    Result<tb::Event, DecodeError> decoded = DecodeError{};
    {
      std::optional<py::GilReleased> unlocked;
      if (release) unlocked.emplace();
      // Reads the bytes object in place without the interpreter lock. That works because bytes are
      // immutable and the caller keeps the arguments alive during the call.
      decoded = tb::decode(data, size);
    }
    if (!decoded) {
      PyErr_Format(PyExc_ValueError, "the event does not decode: %s", decoded.error().description.c_str());
      return nullptr;
    }
    tb::Event event = std::move(decoded).value();
    // Only the step and the content of the decoded event are carried over; a walltime inside it is
    // not used. With global_step None and an event at step 7, 7 is written.
    return locked(w, release,
                  [&](EventWriter& f) { return f.write(step.value_or(event.step), std::move(event.what), walltime); });
  });
}

// ---- PR curves ----

// Runs `build` (-> Result<Value, Error>), with the interpreter lock released
// when `release` (an exception, out of memory, reaches call_guarded with the
// lock held again).
template <class F>
Result<Value, Error> build_value(bool release, F&& build) {
  std::optional<py::GilReleased> unlocked;
  if (release) unlocked.emplace();
  return build();
}

// Raises a failed build: an I/O error (ENOMEM) as OSError, else ValueError naming `name`.
PyObject* build_failed(const Error& e, const char* name) {
  if (e.kind() == Error::Kind::Io) return py::raise_os_error(e.io()), nullptr;
  return argument_fail(PyExc_ValueError, name, e.display()), nullptr;
}

// num_thresholds as torch takes it: an int, at most 127 (larger values are
// clamped, as TensorBoard's plugin expects), at least `least`.
bool to_num_thresholds(PyObject* obj, int64_t least, uint32_t* out) {
  int64_t n = 127;
  if (obj != nullptr && (PyBool_Check(obj) || !py::to_i64(obj, "num_thresholds", &n))) {
    if (!PyErr_Occurred()) argument_fail(PyExc_TypeError, "num_thresholds", "expected an int");
    return false;
  }
  if (n < least) {
    return argument_fail(PyExc_ValueError, "num_thresholds",
                         "expected at least " + std::to_string(least) + ", got " + std::to_string(n));
  }
  *out = static_cast<uint32_t>(std::min<int64_t>(n, 127));
  return true;
}

// Makes the size check that to_array is given for an argument read as doubles. It keeps the
// pointer, not a copy, so `name` must outlive the check; the callers pass string literals or
// entries of a static table.
auto doubles_fit(const char* name) {
  return [name](const NumArray& arr) { return check_size(arr.count, sizeof(double), name); };
}

const char* const kPrNames[] = {"tag", "labels", "predictions", "global_step", "num_thresholds", "weights", "walltime"};
ParamTable kPrParams("add_pr_curve", kPrNames, 3);

PyObject* add_pr_curve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[7];
    WriterObject* w = bind_writer(self, kPrParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    std::string_view tag;
    int64_t step;
    std::optional<double> walltime;
    uint32_t n;
    if (!common_args(argv[0], argv[3], argv[6], &tag, &step, &walltime) || !to_num_thresholds(argv[4], 1, &n)) {
      return nullptr;
    }
    NumArray labels, predictions, weights;
    if (!to_array(argv[1], "labels", &labels, doubles_fit("labels")) ||
        !to_array(argv[2], "predictions", &predictions, doubles_fit("predictions"))) {
      return nullptr;
    }
    // Compares element counts, not shapes: labels of shape (2, 3) go with six predictions in one
    // dimension.
    if (predictions.count != labels.count) {
      return argument_fail(PyExc_ValueError, "predictions",
                           "expected one prediction per label, got " + std::to_string(predictions.count) +
                               " predictions for " + std::to_string(labels.count) + " labels"),
             nullptr;
    }
    std::vector<double> label_copy, prediction_copy, weight_copy;
    std::span<const double> weight_values;
    double weight = 1.0;
    if (argv[5] != nullptr && argv[5] != Py_None) {
      if (!to_array(argv[5], "weights", &weights, doubles_fit("weights")) ||
          !to_doubles(weights, &weight_copy, "weights")) {
        return nullptr;
      }
      // One weight applies to every sample and leaves weight_values empty. As many weights as
      // labels go in as a span, with `weight` left at 1.0. The single case is tested first, so
      // with one label and one weight the weight is used as the scalar.
      if (weights.count == 1) {
        weight = weight_copy[0];
      } else if (weights.count == labels.count) {
        weight_values = weight_copy;
      } else {
        return argument_fail(PyExc_ValueError, "weights",
                             "expected one weight, or one per label: got " + std::to_string(weights.count) + " for " +
                                 std::to_string(labels.count) + " labels"),
               nullptr;
      }
    }
    // Labels as they are stored where the core takes that type (else as
    // float64, numpy's astype), predictions in their own precision.
    const bool label_native = labels.storage == Storage::kBool || labels.storage == Storage::kU8 ||
                              labels.storage == Storage::kI32 || labels.storage == Storage::kI64 ||
                              labels.storage == Storage::kF32 || labels.storage == Storage::kF64;
    if (!label_native && !to_doubles(labels, &label_copy, "labels")) return nullptr;
    const bool as_float = predictions.storage == Storage::kF32;
    std::span<const double> prediction_values;
    if (predictions.storage == Storage::kF64) {
      prediction_values = {static_cast<const double*>(predictions.data), predictions.count};
    } else if (!as_float) {
      if (!to_doubles(predictions, &prediction_copy, "predictions")) return nullptr;
      prediction_values = prediction_copy;
    }
    // Generic over the label type: it is compiled once per label span type and picks the float32
    // or double predictions inside. float32 predictions are read in place, so widening them cannot
    // move a value to another bucket.
    auto curve = [&](auto label_values) {
      if (as_float) {
        std::span<const float> p(static_cast<const float*>(predictions.data), predictions.count);
        return summaries::pr_curve_data(label_values, p, weight_values, weight, n);
      }
      return summaries::pr_curve_data(label_values, prediction_values, weight_values, weight, n);
    };
    auto build = [&] {
      std::vector<double> data;
      if (!label_native) {
        data = curve(std::span<const double>(label_copy));
      } else {
        // Calls the lambda with a pointer of the array's element type. The constexpr test keeps
        // pr_curve_data from being compiled for types it is not meant to take; labels that are not
        // native came through label_copy above.
        labels.visit([&](auto* p) {
          using L = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
          if constexpr (std::is_same_v<L, uint8_t> || std::is_same_v<L, int32_t> || std::is_same_v<L, int64_t> ||
                        std::is_same_v<L, float> || std::is_same_v<L, double>) {
            data = curve(std::span<const L>(p, labels.count));
          }
        });
      }
      // n is passed twice, as the number of columns in the data and as the threshold count in the
      // plugin data. The raw variant below passes two numbers that may differ.
      return Result<Value, Error>(summaries::pr_curve(tag, data, n, n));
    };
    const bool release = labels.count > kLargePayload;
    Result<Value, Error> built = build_value(release, build);
    if (!built) return build_failed(built.error(), "labels");
    return write_value(w, release, step, walltime, std::move(built).value());
  });
}

const char* const kPrRawNames[] = {"tag",
                                   "true_positive_counts",
                                   "false_positive_counts",
                                   "true_negative_counts",
                                   "false_negative_counts",
                                   "precision",
                                   "recall",
                                   "global_step",
                                   "num_thresholds",
                                   "weights",
                                   "walltime"};
// Seven required: the tag and the six sequences. Those sit at argv[1] to argv[6] in the order of
// the rows, which the loop below relies on.
ParamTable kPrRawParams("add_pr_curve_raw", kPrRawNames, 7);

PyObject* add_pr_curve_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[11];
    WriterObject* w = bind_writer(self, kPrRawParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    std::string_view tag;
    int64_t step;
    std::optional<double> walltime;
    uint32_t n;
    // weights is taken and, as by torch, not used.
    if (!common_args(argv[0], argv[7], argv[10], &tag, &step, &walltime) || !to_num_thresholds(argv[8], 0, &n)) {
      return nullptr;
    }
    std::vector<double> data;
    size_t columns = 0;
    for (int row = 0; row < 6; ++row) {
      // Row 0 is argv[1], true_positive_counts, and row 5 is argv[6], recall. The same index into
      // the names table makes an error name the right argument.
      const char* name = kPrRawNames[1 + row];
      NumArray a;
      std::vector<double> values;
      if (!to_array(argv[1 + row], name, &a, doubles_fit(name)) || !to_doubles(a, &values, name)) return nullptr;
      if (a.shape.size() != 1) {
        return argument_fail(PyExc_ValueError, name, "expected one dimension, got shape " + a.shape_text()), nullptr;
      }
      // The first row sets the length the other five must match, and the room for all six is
      // checked and reserved once. With 127 columns that is 762 entries, counted at 12 bytes each.
      if (row == 0) {
        columns = a.count;
        if (!check_size(6 * columns, sizeof(double) + sizeof(float), name)) return nullptr;
        data.reserve(6 * columns);
      } else if (a.count != columns) {
        return argument_fail(PyExc_ValueError, name,
                             "expected " + std::to_string(columns) + " values (as many as true_positive_counts), got " +
                                 std::to_string(a.count)),
               nullptr;
      }
      // Rows are laid end to end: with 3 columns, row 1 fills indices 3 to 5. Each input is
      // converted and appended before the next one is read.
      data.insert(data.end(), values.begin(), values.end());
    }
    return write_value(w, columns > kLargePayload, step, walltime, summaries::pr_curve(tag, data, columns, n));
  });
}

// ---- video ----

const char* const kVideoNames[] = {"tag", "vid_tensor", "global_step", "fps", "walltime"};
ParamTable kVideoParams("add_video", kVideoNames, 2);

// The frames torch's _prepare_video lays out: a batch of B clips (padded
// with black ones to a power of two) tiled into rows of 2^((bits(B)-1)//2),
// each sample scaled as torch scales it (uint8 through v / 255 * 255 in
// float32, others times 255), clipped to 0..255 and truncated.
struct VideoLayout {
  // The first five are the input's dimensions in their order (N, T, C, H, W), so h and w are the
  // size of one clip's frame, not of the tiled one. rows and cols give the grid: rows * cols is
  // the padded number of clips.
  size_t b, t, c, h, w, rows, cols;
};

// Copies from planar (clip, time, channel, y, x) to interleaved (time, y, x, channel) output with
// the clips tiled into a grid. `v` must have been filled by add_video's check. It touches no
// Python objects, so it can run without the interpreter lock.
void fill_video(const NumArray& a, const VideoLayout& v, std::vector<uint8_t>* out) {
  const size_t out_h = v.rows * v.h, out_w = v.cols * v.w;
  out->assign(v.t * out_h * out_w * v.c, 0);  // padding clips stay black
  const bool is_u8 = a.kind == 'u' && a.itemsize == 1;
  a.visit([&](auto* p) {
    for (size_t clip = 0; clip < v.b; ++clip) {
      // The grid is filled row by row: with 4 columns, clip 5 goes to row 1, column 1.
      const size_t row = clip / v.cols, col = clip % v.cols;
      for (size_t t = 0; t < v.t; ++t) {
        for (size_t ch = 0; ch < v.c; ++ch) {
          // Start of one channel plane, assuming the samples lie contiguous in C order.
          const auto* src = p + (((clip * v.t + t) * v.c + ch) * v.h) * v.w;
          for (size_t y = 0; y < v.h; ++y) {
            // First byte of one clip's pixel row in the output. With t = 0, clips 2 high and 3
            // wide, 3 channels and 4 columns, out_w is 12, and row 1, column 1, y = 0, ch = 0
            // gives ((0 + 2) * 12 + 3) * 3 = 81. The x loop then steps by the channel count.
            uint8_t* dst = out->data() + ((t * out_h + row * v.h + y) * out_w + col * v.w) * v.c + ch;
            for (size_t x = 0; x < v.w; ++x) {
              float f = static_cast<float>(static_cast<double>(src[y * v.w + x]));
              if (is_u8) f = f / 255.0f;
              f = f * 255.0f;
              // Truncates, so a float sample of 0.5 becomes 127.5 and then 127. The range tests
              // come before the cast, since casting a float out of range to uint8_t is undefined.
              // Integer types other than uint8 are also multiplied by 255, so an int64 sample of 2
              // ends as 255.
              dst[x * v.c] = f >= 255.0f ? 255 : f > 0.0f ? static_cast<uint8_t>(f) : 0;  // NaN: 0
            }
          }
        }
      }
    }
  });
}

PyObject* add_video(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[5];
    WriterObject* w = bind_writer(self, kVideoParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    std::string_view tag;
    int64_t step;
    std::optional<double> walltime;
    if (!common_args(argv[0], argv[2], argv[4], &tag, &step, &walltime)) return nullptr;
    double fps = 4;
    if (argv[3] != nullptr && !to_number(argv[3], "fps", &fps)) return nullptr;
    // GIF keeps a frame's delay in 16 bits as hundredths of a second. 0.01 frames a second needs
    // 10000 and passes; 0.001 needs 100000 and is refused. The negated first test also refuses
    // NaN.
    if (!(fps > 0) || !std::isfinite(fps) || 100.0 / fps > 65535) {
      return argument_fail(PyExc_ValueError, "fps", "expected a positive number of frames a second"), nullptr;
    }
    VideoLayout v{};
    NumArray a;
    // Handed to to_array as its check, and fills `v` along the way, so the layout is ready when
    // the array is. Everything that can be wrong with the shape is raised here, while the
    // interpreter lock is held.
    auto check = [&](const NumArray& arr) {
      if (arr.shape.size() != 5) {
        return argument_fail(PyExc_ValueError, "vid_tensor", "expected shape (N, T, C, H, W), got " + arr.shape_text());
      }
      v = {size_t(arr.shape[0]),
           size_t(arr.shape[1]),
           size_t(arr.shape[2]),
           size_t(arr.shape[3]),
           size_t(arr.shape[4]),
           0,
           0};
      // Zero channels are not listed, since the channel test below refuses them.
      if (v.b == 0 || v.t == 0 || v.h == 0 || v.w == 0) {
        return argument_fail(PyExc_ValueError, "vid_tensor", "empty dimension in shape " + arr.shape_text());
      }
      if (v.c != 1 && v.c != 3 && v.c != 4) {
        return argument_fail(PyExc_ValueError, "vid_tensor",
                             "expected 1, 3 or 4 channels (C of N, T, C, H, W), got " + std::to_string(v.c));
      }
      // 5 clips: bits = 3, rows = 2, padded = 8, cols = 4. 4 clips: bits = 3, rows = 2, no
      // padding, cols = 2. 3 clips: bits = 2, rows = 1, padded = 4, cols = 4.
      const int bits = std::bit_width(v.b);
      v.rows = size_t{1} << ((bits - 1) / 2);
      const size_t padded = std::has_single_bit(v.b) ? v.b : size_t{1} << bits;
      v.cols = padded / v.rows;
      // GIF stores width and height in 16 bits, and the limit holds for the tiled frame: 8 clips
      // 20000 pixels wide make 4 columns and 80000 pixels, which is refused.
      if (v.rows * v.h > 65535 || v.cols * v.w > 65535) {
        return argument_fail(PyExc_ValueError, "vid_tensor",
                             "frames of " + std::to_string(v.rows * v.h) + " x " + std::to_string(v.cols * v.w) +
                                 " pixels are larger than GIF allows (65535)");
      }
      // Counts the padded clips, as the black ones take memory too, at two bytes per output
      // sample.
      return check_size(v.t * padded, v.h * v.w * v.c * 2, "vid_tensor");
    };
    if (!to_array(argv[1], "vid_tensor", &a, check)) return nullptr;
    std::vector<uint8_t> frames;
    const bool release = a.count > kLargePayload;
    // Tiles and encodes the clip, possibly without the interpreter lock, so failures are returned
    // instead of raised. The height and width recorded are those of the whole grid.
    auto build = [&]() -> Result<Value, Error> {
      fill_video(a, v, &frames);
      tb::Summary::Image img;
      const uint32_t height = static_cast<uint32_t>(v.rows * v.h), width = static_cast<uint32_t>(v.cols * v.w);
      auto encoded = encode_gif(img.encoded_image_string, frames.data(), static_cast<uint32_t>(v.t), height, width,
                                static_cast<int>(v.c), fps);
      if (!encoded) return encoded.error();
      img.height = static_cast<int32_t>(height);
      img.width = static_cast<int32_t>(width);
      img.colorspace = static_cast<int32_t>(v.c);
      return Value{
          std::string(tag), Value::Member(std::in_place_index<Value::kImage>, std::move(img)), {}, std::nullopt};
    };
    Result<Value, Error> built = build_value(release, build);
    if (!built) return build_failed(built.error(), "vid_tensor");
    return write_value(w, release, step, walltime, std::move(built).value());
  });
}

// ---- images with boxes ----

const char* const kBoxedNames[] = {"tag",      "img_tensor", "box_tensor",  "global_step",
                                   "walltime", "rescale",    "dataformats", "draw"};
// All eight are required, so argv holds no null here and an absent `draw` comes as None.
ParamTable kBoxedParams("Writer._write_boxed_image", kBoxedNames, 8);

// _write_boxed_image(tag, img_tensor, box_tensor, global_step, walltime,
// rescale, dataformats, draw): the image as add_image converts it, each box
// drawn (natively, or by draw(pixels, height, width, channels, boxes) ->
// pixels when draw is not None), resized by `rescale` as Pillow's LANCZOS
// resizes, as a PNG whose height and width fields are its own.
PyObject* write_boxed_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_guarded([&]() -> PyObject* {
    PyObject* argv[8];
    WriterObject* w = bind_writer(self, kBoxedParams, args, nargs, kwnames, argv);
    if (w == nullptr) return nullptr;
    std::string_view tag;
    int64_t step;
    std::optional<double> walltime;
    if (!common_args(argv[0], argv[3], argv[4], &tag, &step, &walltime)) return nullptr;
    double rescale;
    if (!to_number(argv[5], "rescale", &rescale)) return nullptr;
    NumArray boxes;
    if (!to_array(argv[2], "box_tensor", &boxes, doubles_fit("box_tensor"))) return nullptr;
    std::vector<double> corners;
    // An empty box array of whatever shape, such as the one from an empty list, means no boxes:
    // the shape is not checked and the image is written without them.
    if (boxes.count > 0) {
      if (boxes.shape.size() != 2 || boxes.shape[1] < 4) {
        return argument_fail(PyExc_ValueError, "box_tensor",
                             "expected shape (N, 4): xmin, ymin, xmax, ymax per box, got " + boxes.shape_text()),
               nullptr;
      }
      const size_t cols = static_cast<size_t>(boxes.shape[1]);
      // Steps by whole rows and takes the first four columns. For shape (2, 5) it reads elements 0
      // to 3 and 5 to 8, and ignores a fifth column.
      for (size_t i = 0; i < boxes.count; i += cols) {
        for (size_t k = 0; k < 4; ++k) {
          const double v = boxes.at(i + k);
          if (!std::isfinite(v)) {
            return argument_fail(PyExc_ValueError, "box_tensor",
                                 "coordinates must be finite, got " + std::to_string(v)),
                   nullptr;
          }
          corners.push_back(v);
        }
      }
    }
    NumArray a;
    arrays::Pixels px;
    arrays::Geometry geometry;
    if (!to_array(argv[1], "img_tensor", &a,
                  [&](const NumArray& arr) { return image_geometry(arr, argv[6], &geometry); })) {
      return nullptr;
    }
    // The pixels go into px.data because they are overwritten below, by the boxes or by what
    // `draw` returns. write_image only reads its pixels and gets by with a view.
    arrays::fill_pixels(a, geometry, &px);
    // Sizes are cut, not rounded: 5 pixels at 0.5 become 2. The range test below is phrased so
    // that a NaN scale fails it, and it comes before the casts to uint32_t, which are undefined
    // for values out of range.
    const double scaled_h = std::trunc(px.height * rescale), scaled_w = std::trunc(px.width * rescale);
    if (!(scaled_h >= 1 && scaled_w >= 1 && scaled_h <= 2147483647.0 && scaled_w <= 2147483647.0)) {
      return argument_fail(PyExc_ValueError, "rescale",
                           "the image of " + std::to_string(px.height) + " x " + std::to_string(px.width) +
                               " pixels scaled by " + std::to_string(rescale) + " has no pixels or too many"),
             nullptr;
    }
    const auto out_h = static_cast<uint32_t>(scaled_h), out_w = static_cast<uint32_t>(scaled_w);
    if (!check_size(size_t{out_h} * out_w, 2 * static_cast<size_t>(px.channels), "rescale")) return nullptr;
    // Builds a list of (xmin, ymin, xmax, ymax) tuples and lets the callback draw. This runs
    // before the build step because it needs the interpreter lock.
    if (argv[7] != Py_None) {
      PyObject* list = PyList_New(0);
      if (list == nullptr) return nullptr;
      for (size_t i = 0; i < corners.size(); i += 4) {
        PyObject* t = Py_BuildValue("(dddd)", corners[i], corners[i + 1], corners[i + 2], corners[i + 3]);
        if (t == nullptr || PyList_Append(list, t) != 0) {
          Py_XDECREF(t);
          Py_DECREF(list);
          return nullptr;
        }
        // The list holds its own reference to the tuple after the append, so ours is dropped.
        Py_DECREF(t);
      }
      PyObject* drawn =
          PyObject_CallFunction(argv[7], "y#IIiN", reinterpret_cast<const char*>(px.data.data()),
                                static_cast<Py_ssize_t>(px.data.size()), px.height, px.width, px.channels, list);
      if (drawn == nullptr) return nullptr;
      Py_buffer view;
      if (PyObject_GetBuffer(drawn, &view, PyBUF_SIMPLE) != 0) {
        Py_DECREF(drawn);
        return nullptr;
      }
      // The result may be any object with a contiguous buffer, but it must be exactly as long as
      // the pixels sent. It is copied back into px.data, and both the buffer and the object are
      // released before a wrong size is raised.
      const bool same = static_cast<size_t>(view.len) == px.data.size();
      if (same) std::memcpy(px.data.data(), view.buf, px.data.size());
      PyBuffer_Release(&view);
      Py_DECREF(drawn);
      if (!same) return argument_fail(PyExc_ValueError, "draw", "returned pixels of another size"), nullptr;
    }
    const bool native_draw = argv[7] == Py_None;
    const bool release = px.data.size() > kLargePayload;
    auto build = [&]() -> Result<Value, Error> {
      // Boxes are drawn before the resize, so their coordinates are in pixels of the image as
      // given, and the lines are scaled with it.
      if (native_draw) draw_boxes(px.data.data(), px.height, px.width, px.channels, corners);
      const uint8_t* out = px.data.data();
      // Declared outside the branch because `out` may point into it until the image is encoded.
      // When the size does not change, the resize is skipped and px.data is encoded directly.
      std::vector<uint8_t> resized;
      if (out_h != px.height || out_w != px.width) {
        auto r = resize_lanczos(px.data.data(), px.height, px.width, px.channels, out_h, out_w);
        if (!r) return r.error();
        resized = std::move(r).value();
        out = resized.data();
      }
      return summaries::image(tag, out, out_h, out_w, px.channels);
    };
    Result<Value, Error> built = build_value(release, build);
    if (!built) return build_failed(built.error(), "img_tensor");
    return write_value(w, release, step, walltime, std::move(built).value());
  });
}

// ---- flush, close, state ----

// Every record is in the OS when its call returns: nothing to flush.
PyObject* writer_flush(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Closes the event file; the next write opens a new one. Idempotent.
PyObject* writer_close(PyObject* self, PyObject*) {
  WriterObject* w = as_writer(self);
  {
    // Released before waiting, because another thread may hold the mutex for as long as a large
    // write takes.
    py::GilReleased unlocked;
    std::shared_lock fork(*g_fork_guard);
    std::lock_guard lock(*w->mu);
    // Closing twice resets an empty optional, which does nothing. The segment's bytes are left for
    // _take_segment; they have to be taken before the next write, which clears them as it opens a
    // new file.
    w->file.reset();
  }
  Py_RETURN_NONE;
}

// None when no file is open, when the file has no path, or when the path is not valid UTF-8 and so
// could not become a str by plain decoding. The string is made under the mutex, since the path
// belongs to the file.
PyObject* get_file_path(PyObject* self, void*) {
  WriterObject* w = as_writer(self);
  std::lock_guard lock(*w->mu);
  if (!w->file || !w->file->file_path() || !is_valid_utf8(*w->file->file_path())) Py_RETURN_NONE;
  const std::string& p = *w->file->file_path();
  return PyUnicode_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size()));
}

// Lets the Python layer convert a number by the same rules and with the same messages as
// add_scalar. `name` is the argument to name in the error; its UTF-8 text is kept by the str
// object, which the caller holds during the call.
PyObject* module_to_number(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "_to_number(value, name)");
    return nullptr;
  }
  const char* name = PyUnicode_AsUTF8AndSize(args[1], nullptr);
  double d;
  if (name == nullptr || !to_number(args[0], name, &d)) return nullptr;
  return PyFloat_FromDouble(d);
}

// Gives the two middle fields of a method entry, the function and its flags. The cast goes through
// void (*)() because a direct cast between unlike function types draws a compiler warning. The
// flags must match the (self, args, nargs, kwnames) signature the interpreter will call.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

// The text before "--" in a docstring is what inspect.signature reads, so defaults written there
// have to be kept in step with the name tables and the code by hand. The interpreter keeps
// pointers into this table, so it must be static.
PyMethodDef g_methods[] = {
    {"_open", FASTCALL(writer_open),
     "_open($self, logdir, filename_suffix, on_error, purge_step=None, segment_bytes=None)\n--\n\n"},
    {"add_scalar", FASTCALL(add_scalar),
     "add_scalar($self, tag, scalar_value, global_step=None, walltime=None, new_style=False, "
     "double_precision=False)\n--\n\nAdd scalar data to summary."},
    {"add_histogram", FASTCALL(add_histogram),
     "add_histogram($self, tag, values, global_step=None, bins='tensorflow', walltime=None, max_bins=None)\n--\n\n"
     "Add histogram to summary."},
    {"add_image", FASTCALL(add_image),
     "add_image($self, tag, img_tensor, global_step=None, walltime=None, dataformats='CHW')\n--\n\n"
     "Add image data to summary."},
    {"add_images", FASTCALL(add_images),
     "add_images($self, tag, img_tensor, global_step=None, walltime=None, dataformats='NCHW')\n--\n\n"
     "Add batched image data to summary (tiled into one grid of at most 8 columns)."},
    {"add_text", FASTCALL(add_text),
     "add_text($self, tag, text_string, global_step=None, walltime=None)\n--\n\nAdd text data to summary."},
    {"add_audio", FASTCALL(add_audio),
     "add_audio($self, tag, snd_tensor, global_step=None, sample_rate=44100, walltime=None)\n--\n\n"
     "Add audio data to summary: float samples in [-1, 1] or int16 PCM; shape (L,), (1, L) or (2, L) (stereo)."},
    {"add_pr_curve", FASTCALL(add_pr_curve),
     "add_pr_curve($self, tag, labels, predictions, global_step=None, num_thresholds=127, weights=None, "
     "walltime=None)\n--\n\n"
     "Add a precision-recall curve (the \"pr_curves\" plugin) of binary labels and predictions in [0, 1].\n\n"
     "As torch's: predictions fall into num_thresholds (at most 127) buckets and the counts are summed as\n"
     "numpy.histogram sums them. Lists are taken as values and weights may be a tensor (torch takes\n"
     "neither); predictions or weights of another length than labels raise ValueError naming them (torch\n"
     "raises numpy's \"weights should have the same shape as a\")."},
    {"add_pr_curve_raw", FASTCALL(add_pr_curve_raw),
     "add_pr_curve_raw($self, tag, true_positive_counts, false_positive_counts, true_negative_counts, "
     "false_negative_counts, precision, recall, global_step=None, num_thresholds=127, weights=None, "
     "walltime=None)\n--\n\n"
     "Add a precision-recall curve from its counts, precision and recall (one value per threshold).\n\n"
     "As torch's: weights is not used and num_thresholds (clamped to 127) only goes into the plugin data.\n"
     "The six sequences must be one-dimensional and of one length: ValueError naming the one that is not\n"
     "(torch raises numpy's error, naming none, or writes 2-D ones with a shape that does not match)."},
    {"add_video", FASTCALL(add_video),
     "add_video($self, tag, vid_tensor, global_step=None, fps=4, walltime=None)\n--\n\n"
     "Add a video (N, T, C, H, W) as an animated GIF, shown in TensorBoard's image dashboard.\n\n"
     "Laid out as torch's: the N clips tiled into one frame per time step (padded with black clips to a\n"
     "power of two); uint8 values as they are, others in [0, 1]. Encoded natively (torch needs moviepy 1.x;\n"
     "without it, it prints a notice and writes an empty image): each frame's changed rectangle with\n"
     "a palette of its own, by median cut and k-means, no dithering; frame i shows until\n"
     "round(100 * (i + 1) / fps) centiseconds, so the clip lasts T/fps. Grey (C = 1) works (moviepy\n"
     "refuses it)."},
    {"_write_boxed_image", FASTCALL(write_boxed_image),
     "_write_boxed_image($self, tag, img_tensor, box_tensor, global_step, walltime, rescale, dataformats, draw)"
     "\n--\n\n"},
    {"_write_hparams", FASTCALL(write_hparams), "_write_hparams($self, params, metric_tags, global_step)\n--\n\n"},
    {"_write_event", FASTCALL(write_event), "_write_event($self, event, global_step, walltime)\n--\n\n"},
    {"flush", writer_flush, METH_NOARGS,
     "flush($self)\n--\n\nEvery event is in the OS when its call returns; nothing is left to flush."},
    {"_close_file", writer_close, METH_NOARGS, "_close_file($self)\n--\n\n"},
    {"_defer_open", writer_defer_open, METH_NOARGS, "_defer_open($self)\n--\n\n"},
    {"_take_segment", writer_take_segment, METH_NOARGS, "_take_segment($self)\n--\n\n"},
    {"_settings", writer_settings, METH_NOARGS, "_settings($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so _file_path is read-only from Python.
PyGetSetDef g_getset[] = {
    {"_file_path", get_file_path, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("The native part of plotwick_tb.SummaryWriter.")},
    {Py_tp_new, reinterpret_cast<void*>(writer_new)},
    {Py_tp_init, reinterpret_cast<void*>(writer_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(writer_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// BASETYPE allows the Python class to derive from this type. The struct holds no Python
// references, so it needs no traverse or clear slot for the garbage collector.
PyType_Spec g_spec = {"plotwick_tb._native.Writer", sizeof(WriterObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                      g_slots};

PyMethodDef g_functions[] = {
    {"_to_number", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_to_number)), METH_FASTCALL,
     "_to_number(value, name, /)\n--\n\nA scalar argument as add_scalar takes it, as a float."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the type and _to_number to the module. The fork handlers are registered once per process,
// even if the module is initialised again: a second pair would make before_fork lock the exclusive
// guard twice on one thread, and fork() would hang.
bool add_writer(PyObject* module) {
  static bool registered = false;
  if (!registered) {
    if (pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0) {
      PyErr_SetString(PyExc_RuntimeError, "pthread_atfork failed");
      return false;
    }
    registered = true;
  }
  PyObject* type = PyType_FromSpec(&g_spec);
  if (type == nullptr) return false;
  // PyModule_AddObject takes over the reference only on success, so on failure it is released
  // here.
  if (PyModule_AddObject(module, "Writer", type) != 0) {
    Py_DECREF(type);
    return false;
  }
  return PyModule_AddFunctions(module, g_functions) == 0;
}

}  // namespace plotwick::tb_native
