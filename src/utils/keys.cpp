#include "utils/keys.hpp"

#include <cstring>

#include "utils/memory.hpp"

namespace utils {
namespace {

constexpr unsigned kBits = 10;
constexpr size_t kSlots = size_t{1} << kBits;
// A key is looked for in this many slots from its own; when all are taken,
// it replaces the one in its own slot. Keys made to collide only push each
// other out.
constexpr size_t kProbes = 4;

// A word at a time; the slot is taken from the high bits.
uint64_t text_hash(const uint8_t* p, size_t n) noexcept {
  uint64_t h = 0x9E3779B97F4A7C15ull * (n + 1);
  for (size_t i = 0; i < n; i += 8) h = (h ^ load_up_to_8(p + i, n - i)) * 0x9E3779B97F4A7C15ull;
  return h;
}

// A new str of the text, hashed, or nullptr with an exception set.
PyObject* make_key(const uint8_t* p, size_t n) noexcept {
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (!s) return nullptr;
  std::memcpy(PyUnicode_DATA(s), p, n);
  PyObject_Hash(s);  // a str's hash is kept in it, and cannot fail
  return s;
}

}  // namespace

PyObject* KeyCache::get(const uint8_t* p, size_t n) noexcept {
  if (!slots_) {
    slots_ = static_cast<Slot*>(mi_calloc(kSlots, sizeof(Slot)));
    if (!slots_) return make_key(p, n);
  }
  uint64_t h = text_hash(p, n);
  size_t home = h >> (64 - kBits);
  Slot* free_slot = nullptr;
  for (size_t k = 0; k < kProbes; ++k) {
    Slot& s = slots_[(home + k) & (kSlots - 1)];
    if (!s.key) {
      free_slot = &s;
      break;
    }
    if (s.hash == h && static_cast<size_t>(PyUnicode_GET_LENGTH(s.key)) == n &&
        equal_bytes(static_cast<const uint8_t*>(PyUnicode_DATA(s.key)), p, n))
      return Py_NewRef(s.key);
  }
  PyObject* made = make_key(p, n);
  if (!made) return nullptr;
  Slot& s = free_slot ? *free_slot : slots_[home];
  Py_XSETREF(s.key, Py_NewRef(made));
  s.hash = h;
  return made;
}

void KeyCache::clear() noexcept {
  if (!slots_) return;
  for (size_t i = 0; i < kSlots; ++i) Py_XDECREF(slots_[i].key);
  mi_free(slots_);
  slots_ = nullptr;
}

}  // namespace utils
