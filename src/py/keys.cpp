#include "py/keys.hpp"

#include <cstring>

#include "utils/memory.hpp"

namespace py {
namespace {

// A new str of the text, hashed, or nullptr with an exception set.
PyObject* make_key(const uint8_t* p, size_t n) noexcept {
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (!s) return nullptr;
  std::memcpy(PyUnicode_DATA(s), p, n);
  PyObject_Hash(s);  // a str's hash is kept in it, and cannot fail
  return s;
}

}  // namespace

PyObject* KeyCache::miss(const uint8_t* p, size_t n, uint64_t h, Slot* slot) noexcept {
  if (!slots_) {
    slots_ = static_cast<Slot*>(mi_calloc(kSlots, sizeof(Slot)));
    if (!slots_) return make_key(p, n);
    return get(p, n);  // into the new table
  }
  PyObject* made = make_key(p, n);
  if (!made) return nullptr;
  Py_XSETREF(slot->key, Py_NewRef(made));
  slot->hash = h;
  return made;
}

void KeyCache::clear() noexcept {
  if (!slots_) return;
  for (size_t i = 0; i < kSlots; ++i) Py_XDECREF(slots_[i].key);
  mi_free(slots_);
  slots_ = nullptr;
}

}  // namespace py
