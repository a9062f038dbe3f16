// The per-instance access guard of the plotwick classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace plotwick::py {

// Access guard over an instance's `borrow_state`: 0 free, -1 one exclusive
// holder, n > 0 shared holders. A conflict fails at once with RuntimeError;
// the guard gives the access back when it goes out of scope.
class Borrow {
 public:
  enum Mode { kShared, kExclusive };
  Borrow(int64_t& state, Mode mode);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return state_ != nullptr; }

 private:
  int64_t* state_ = nullptr;
  Mode mode_;
};

}  // namespace plotwick::py
