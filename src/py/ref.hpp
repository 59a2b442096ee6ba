// Owning handle for Python references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace py {

// A new reference to o, always inlined: in the decoder's walk loops, large
// after inlining, the compiler otherwise leaves Py_NewRef a call.
[[gnu::always_inline]] inline PyObject* new_ref(PyObject* o) noexcept {
  Py_INCREF(o);
  return o;
}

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

// Owned references at indexes below N, put in any order and each at most
// once: the objects of a call's cache entries. Which are held is kept in
// bits, cleared with the first one put, so that a call that puts none
// clears nothing; all are released with the slots.
template <unsigned N>
class RefSlots {
 public:
  RefSlots() noexcept {}  // the slots stay unset until the first put()
  RefSlots(const RefSlots&) = delete;
  RefSlots& operator=(const RefSlots&) = delete;
  // Inline, for the call that put none; out of line, the releasing.
  [[gnu::always_inline]] ~RefSlots() {
    if (any_) [[unlikely]]
      release();
  }

  [[gnu::always_inline]] bool has(unsigned i) const noexcept {
    return any_ && (held_[i >> 6] >> (i & 63) & 1);
  }
  // Borrowed; only where has(i).
  PyObject* operator[](unsigned i) const noexcept { return refs_[i]; }
  // Takes over the reference; only where !has(i).
  void put(unsigned i, PyObject* owned) noexcept {
    if (!any_) {
      std::memset(held_, 0, sizeof(held_));
      any_ = true;
    }
    refs_[i] = owned;
    held_[i >> 6] |= uint64_t{1} << (i & 63);
  }

 private:
  static constexpr unsigned kWords = (N + 63) / 64;
  [[gnu::noinline]] void release() noexcept {
    for (unsigned w = 0; w < kWords; ++w)
      for (uint64_t bits = held_[w]; bits; bits &= bits - 1)
        Py_DECREF(refs_[w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))]);
  }

  bool any_ = false;
  uint64_t held_[kWords];  // valid once any_
  PyObject* refs_[N];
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
  // Inline, for the call that kept nothing; out of line, the releasing.
  [[gnu::always_inline]] ~SmallCache() {
    if (count_) [[unlikely]]
      drop_all();
  }

  const Entry* begin() const noexcept { return entries_; }
  const Entry* end() const noexcept { return entries_ + count_; }
  bool full() const noexcept { return count_ == N; }
  // Takes over the entry's references; only when not full().
  void add(const Entry& e) noexcept { entries_[count_++] = e; }

 private:
  [[gnu::noinline]] void drop_all() noexcept {
    for (unsigned i = 0; i < count_; ++i) entries_[i].drop();
  }

  Entry entries_[N];  // the first count_ are set
  unsigned count_ = 0;
};

}  // namespace py
