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

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

// Up to 16 bytes in two overlapping words, longer keys a word at a time;
// the slot is taken from the high bits.
uint64_t text_hash(const uint8_t* p, size_t n) noexcept {
  uint64_t h = kMul * (n + 1);
  if (n <= 16) {
    uint64_t a = load_up_to_8(p, n);
    uint64_t b = 0;
    if (n > 8) std::memcpy(&b, p + n - 8, 8);
    return ((h ^ a) * kMul ^ b) * kMul;
  }
  for (size_t i = 0; i < n; i += 8) h = (h ^ load_up_to_8(p + i, n - i)) * kMul;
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
  if (!slots_) [[unlikely]]
    return miss(p, n, 0, nullptr);
  uint64_t h = text_hash(p, n);
  size_t home = h >> (64 - kBits);
  for (size_t k = 0; k < kProbes; ++k) {
    Slot& s = slots_[(home + k) & (kSlots - 1)];
    if (!s.key) return miss(p, n, h, &s);
    if (s.hash == h && static_cast<size_t>(PyUnicode_GET_LENGTH(s.key)) == n &&
        equal_bytes(static_cast<const uint8_t*>(PyUnicode_DATA(s.key)), p, n))
      return Py_NewRef(s.key);
  }
  return miss(p, n, h, &slots_[home]);
}

PyObject* KeyCache::miss(const uint8_t* p, size_t n, uint64_t h, Slot* slot) noexcept {
  if (!slots_) {
    slots_ = static_cast<Slot*>(mi_calloc(kSlots, sizeof(Slot)));
    if (!slots_) return make_key(p, n);
    return get(p, n);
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

}  // namespace utils
