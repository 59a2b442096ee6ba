// Owning handle for Python references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace utils {

class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new (strong) reference; nullptr is allowed.
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = p_;
      p_ = std::exchange(o.p_, nullptr);
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = p_;
    p_ = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject* p_ = nullptr;
};

// The first N entries a call keeps, found by a linear look: few distinct
// ones, so no hashing. Each entry's references are owned by the cache and
// released with it by Entry::drop(); entries past N are not kept.
template <class Entry, unsigned N>
class SmallCache {
 public:
  SmallCache() noexcept = default;
  SmallCache(const SmallCache&) = delete;
  SmallCache& operator=(const SmallCache&) = delete;
  ~SmallCache() {
    for (unsigned i = 0; i < count_; ++i) entries_[i].drop();
  }

  const Entry* begin() const noexcept { return entries_; }
  const Entry* end() const noexcept { return entries_ + count_; }
  bool full() const noexcept { return count_ == N; }
  // Takes over the entry's references; only when not full().
  void add(const Entry& e) noexcept { entries_[count_++] = e; }

 private:
  Entry entries_[N];  // the first count_ are set
  unsigned count_ = 0;
};

}  // namespace utils
