// Letting other threads run during long work that touches no Python object.
#pragma once

#include <Python.h>

namespace utils {

// Releases the interpreter lock for its lifetime when `release` is true.
// Whatever runs meanwhile may use only memory that no other thread can free
// or change: the call's own buffers, and inputs that the call holds and that
// cannot change (bytes).
class GilReleased {
 public:
  explicit GilReleased(bool release) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~GilReleased() {
    if (state_) PyEval_RestoreThread(state_);
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace utils
