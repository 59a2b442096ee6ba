// Walking a dict's pairs in order, as PyDict_Next does, without its call.
//
// PyDict_Next is an exported function with general checks, about fifty
// instructions a pair; dict-heavy documents spend a sixth of packing in it.
// A combined table (every dict but the split ones that instances share
// keys through) keeps its pairs in one array in insertion order, so the walk
// reads them in place. The layout is the interpreter's private one, mirrored
// here for 3.12 only and verified against PyDict_Next when the module loads
// (verify_dict_layout); if it ever disagrees, every walk takes PyDict_Next.
#pragma once

#include <cstdint>

#include "utils/ref.hpp"

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "the dict layout below is CPython 3.12's"
#endif

namespace utils {

namespace detail {
struct DictKeys {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 0: any keys; otherwise exact str keys, pairs without hashes
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[];  // then the entries
};
struct GeneralEntry {
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;  // nullptr for a deleted pair
};
struct StrEntry {
  PyObject* key;
  PyObject* value;
};
inline bool g_dict_layout_ok = false;
}  // namespace detail

// Checks the mirrored layout against PyDict_Next on dicts of each kind; the
// fast walk is used only after this has returned true. False with an
// exception set only if memory ran out.
bool verify_dict_layout() noexcept;

namespace detail {
// The next pair at *pos or after in an entry array of n entries.
template <class Entry>
inline bool next_entry(const Entry* e, Py_ssize_t n, Py_ssize_t& pos, PyObject*& key,
                       PyObject*& value) noexcept {
  while (pos < n && !e[pos].value) ++pos;
  if (pos >= n) return false;
  key = e[pos].key;
  value = e[pos].value;
  ++pos;
  return true;
}
}  // namespace detail

// The next pair of a combined table from *pos on, skipping deleted pairs.
inline bool combined_next(PyDictObject* dict, Py_ssize_t& pos, PyObject*& key,
                          PyObject*& value) noexcept {
  auto* keys = reinterpret_cast<detail::DictKeys*>(dict->ma_keys);
  char* entries = keys->indices + (size_t{1} << keys->log2_index_bytes);
  if (keys->kind != 0)
    return detail::next_entry(reinterpret_cast<detail::StrEntry*>(entries), keys->nentries, pos,
                              key, value);
  return detail::next_entry(reinterpret_cast<detail::GeneralEntry*>(entries), keys->nentries, pos,
                            key, value);
}

// Each pair of a dict in order. Like PyDict_Next it re-reads the table at
// every step, so Python code run between steps that resizes or empties the
// dict leaves nothing dangling; the caller checks the size as before.
class DictPairs {
 public:
  explicit DictPairs(PyObject* dict) noexcept : dict_(reinterpret_cast<PyDictObject*>(dict)) {}

  bool next(PyObject*& key, PyObject*& value) noexcept {
    if (!detail::g_dict_layout_ok || dict_->ma_values) [[unlikely]]
      return PyDict_Next(reinterpret_cast<PyObject*>(dict_), &pos_, &key, &value) != 0;
    return combined_next(dict_, pos_, key, value);
  }

 private:
  PyDictObject* dict_;
  Py_ssize_t pos_ = 0;
};

}  // namespace utils
