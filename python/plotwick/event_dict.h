// The dict form of an event, built with keys created once and reused.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "proto/tensorboard.h"

namespace plotwick::py {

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
    if (tag.size() > kMaxLength) return new_str(tag);
    Entry& e = entries_[std::hash<std::string>{}(tag) % kSize];
    if (e.obj != nullptr && e.text == tag) {
      Py_INCREF(e.obj);
      return e.obj;
    }
    PyObject* obj = new_str(tag);
    if (obj == nullptr) return nullptr;
    e.text = tag;
    Py_INCREF(obj);
    PyObject* old = e.obj;
    e.obj = obj;
    Py_XDECREF(old);
    return obj;
  }

 private:
  static PyObject* new_str(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }
  static constexpr size_t kSize = 64;
  static constexpr size_t kMaxLength = 128;
  struct Entry {
    std::string text;
    PyObject* obj = nullptr;
  };
  std::array<Entry, kSize> entries_;
};


// Creates the shared keys and dict shapes; false with an exception set.
bool create_event_dict_keys();

// A new dict for `event` (create_event_dict_keys() must have succeeded).
PyObject* event_dict(const tb::Event& event, TagCache& tags);

}  // namespace plotwick::py
