// Short ASCII dict keys kept from one call to the next, as str objects with
// their hash computed: a stream of records repeats its keys far more than
// one call sees, and a dict key that comes from here costs neither a new str
// nor a hash. The objects are strs of this interpreter, kept in its state
// (utils::Interp); sharing them between calls shows only to `is`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/ref.hpp"

namespace utils {

// Trivial, and empty when zeroed, to be a member of the module's state.
class KeyCache {
 public:
  static constexpr size_t kMaxKey = 64;

  // A new reference to the str of the n ASCII bytes at p, 1 <= n <= kMaxKey,
  // with its hash computed; nullptr with an exception set on failure.
  PyObject* get(const uint8_t* p, size_t n) noexcept;

  // Gives back every key and the table.
  void clear() noexcept;

 private:
  struct Slot {
    uint64_t hash;
    PyObject* key;  // owned; nullptr while free
  };
  // A key not found: made, and kept in `slot` (the table is made first if
  // there is none). Out of line, so that a key found pays for none of it.
  [[gnu::noinline]] PyObject* miss(const uint8_t* p, size_t n, uint64_t hash, Slot* slot) noexcept;

  Slot* slots_;  // kSlots of them, made on first use
};

}  // namespace utils
