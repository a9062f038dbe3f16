/*
 * Counts holders in an integer the instance owns, which must outlive the guard.
 */
#include "python/plotwick/borrow.h"

namespace plotwick::py {

Borrow::Borrow(int64_t& state, Mode mode) : mode_(mode) {
  if (mode == kExclusive) {
    if (state != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    state = -1;
  } else {
    if (state < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++state;
  }
  // Set only on success: after a conflict it stays null and the destructor leaves the count alone.
  state_ = &state;
}

Borrow::~Borrow() {
  if (state_ == nullptr) return;
  if (mode_ == kExclusive) {
    *state_ = 0;
  } else {
    --*state_;
  }
}

}  // namespace plotwick::py
