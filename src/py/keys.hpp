// Short ASCII dict keys kept from one call to the next, as str objects with
// their hash computed: a stream of records repeats its keys far more than
// one call sees, and a dict key that comes from here costs neither a new str
// nor a hash. The objects are strs of this interpreter, kept in its state
// (py::Interp); sharing them between calls shows only to `is`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/memory.hpp"
#include "py/ref.hpp"

namespace py {

// Trivial, and empty when zeroed, to be a member of the module's state.
class KeyCache {
 public:
  static constexpr size_t kMaxKey = 64;

  // A new reference to the str of the n ASCII bytes at p, 1 <= n <= kMaxKey,
  // with its hash computed; nullptr with an exception set on failure.
  PyObject* get(const uint8_t* p, size_t n) noexcept {
    if (!slots_) [[unlikely]]
      return miss(p, n, 0, nullptr);
    uint64_t h = hash(p, n);
    size_t home = h >> (64 - kBits);
    for (size_t k = 0; k < kProbes; ++k) {
      Slot& s = slots_[(home + k) & (kSlots - 1)];
      if (!s.key) return miss(p, n, h, &s);
      // Up to 8 bytes the hash is a bijection of the text for each length:
      // an equal hash and length are an equal text.
      if (s.hash == h && static_cast<size_t>(PyUnicode_GET_LENGTH(s.key)) == n &&
          (n <= 8 ||
           utils::equal_bytes(static_cast<const uint8_t*>(PyUnicode_DATA(s.key)), p, n)))
        return Py_NewRef(s.key);
    }
    return miss(p, n, h, &slots_[home]);
  }

  // Gives back every key and the table.
  void clear() noexcept;

 private:
  static constexpr unsigned kBits = 10;
  static constexpr size_t kSlots = size_t{1} << kBits;
  // A key is looked for in this many slots from its own; when all are
  // taken, it replaces the one in its own slot. Keys made to collide only
  // push each other out.
  static constexpr size_t kProbes = 4;
  static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

  // Up to 16 bytes in two overlapping words, longer keys a word at a time;
  // the slot is taken from the high bits. Up to 8 bytes the word holds the
  // text exactly, and an xor and two odd multipliers lose none of it.
  static uint64_t hash(const uint8_t* p, size_t n) noexcept {
    uint64_t h = kMul * (n + 1);
    if (n <= 16) {
      uint64_t a = utils::load_up_to_8(p, n);
      uint64_t b = 0;
      if (n > 8) std::memcpy(&b, p + n - 8, 8);
      return ((h ^ a) * kMul ^ b) * kMul;
    }
    for (size_t i = 0; i < n; i += 8) h = (h ^ utils::load_up_to_8(p + i, n - i)) * kMul;
    return h;
  }

  struct Slot {
    uint64_t hash;
    PyObject* key;  // owned; nullptr while free
  };
  // A key not found: made, and kept in `slot` (the table is made first if
  // there is none). Out of line, so that a key found pays for none of it.
  [[gnu::noinline]] PyObject* miss(const uint8_t* p, size_t n, uint64_t hash, Slot* slot) noexcept;

  Slot* slots_;  // kSlots of them, made on first use
};

}  // namespace py
