// Everything the module assumes about the interpreter's private side, in one
// place. Each assumption sits behind a small accessor that has a branch for
// the CPython versions it is known for and a public-API fallback; the fast
// branch is compiled only for those versions, and taken only once the
// self-check that the module runs when it loads (check_internals) has
// confirmed it on the running interpreter. On any other version, in a
// free-threaded build, or with VANTLO_PORTABLE defined (the build option of
// that name), only the fallbacks are compiled: slower, never wrong.
//
// The assumptions, each with its check and its fallback:
//   dict walk     the combined table of a dict (keys object, entry kinds)
//                 mirrored below; checked against PyDict_Next on dicts of
//                 both key kinds and two index widths; PyDict_Next.
//   str hash      PyASCIIObject.hash holds str's hash once computed, -1
//                 before; checked on fresh str objects before and after
//                 hashing; str's tp_hash, called every time.
//   floats        a float is a PyFloatObject from PyObject_Malloc, set up by
//                 PyObject_Init (no free list); checked by the type's size,
//                 flags and tp_free and a value made so; PyFloat_FromDouble.
//   lists         a list from PyObject_GC_New with an item array from
//                 PyMem_Malloc, which the list then owns; checked by the
//                 type's size, flags and tp_free, and a list made so then
//                 compared and grown; PyList_New.
//   presized dict _PyDict_NewPresized; checked on a dict filled through it;
//                 PyDict_New.
//   dict making   a str-keyed table (the same mirror) built by hand and put
//                 into an empty dict: its sizes and index widths, the
//                 lookup's probe sequence, the table freed with
//                 PyObject_Free; checked against dicts filled through the
//                 API (one- and two-byte indices, a repeated key, a key of
//                 another type), looked up by fresh keys, grown and shrunk;
//                 PyDict_SetItem.
//   bytes resize  _PyBytes_Resize on a bytes object held once; checked by
//                 growing and shrinking one; a new object and a copy.
//   compact ints  PyUnstable_Long_IsCompact / _CompactValue (an unstable
//                 API); checked against PyLong_AsLongAndOverflow on values at
//                 the edges of a digit; PyLong_AsLongAndOverflow alone.
//   module state  a module object's state pointer after its dict and its
//                 definition (PyModuleObject); checked on the module itself
//                 against PyModule_GetState; PyModule_GetState, a call on
//                 every function's entry.
//   keyword hint  the private module _suggestions, from which 3.13 on take
//                 the "Did you mean" of their own argument errors; imported
//                 by name when needed, in every build, as it cannot misread
//                 memory; its answer is taken only when it is one of the
//                 parameter names; no hint otherwise (3.12's wording).
//
// For a new CPython release, before adding it to VANTLO_CPYTHON: compare
// struct _dictkeysobject, PyDictKeyEntry and PyDictUnicodeEntry
// (Include/internal/pycore_dict.h), the dict kinds and where split tables
// keep their values; how new_keys_object sizes a table, free_keys_object
// frees one, and unicodekeys_lookup_unicode probes (Objects/dictobject.c);
// PyASCIIObject.hash; float_dealloc and list_dealloc
// (Objects/floatobject.c, listobject.c: how the object and the item array
// are freed); PyModuleObject (Include/internal/pycore_moduleobject.h); whether _PyDict_NewPresized and _PyBytes_Resize are still
// exported; the PyUnstable_Long_* functions; _suggestions and the wording
// of the interpreter's argument errors. Then run the suite on it, and once
// more with VANTLO_PORTABLE=ON.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "py/ref.hpp"

// The version whose private side the fast branches follow (312, 313), or 0
// for one this file does not know. 3.13 left everything below as 3.12 had
// it, so the branches are shared until a version differs; its free-threaded
// build changes several layouts (a lock in the dict keys, a header before a
// list's items), so it is not known here.
#if defined(VANTLO_PORTABLE) || defined(Py_GIL_DISABLED) || defined(Py_LIMITED_API)
#define VANTLO_CPYTHON 0
#elif PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define VANTLO_CPYTHON 312
#elif PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define VANTLO_CPYTHON 313
#else
#define VANTLO_CPYTHON 0
#endif
#define VANTLO_INTERNALS (VANTLO_CPYTHON == 312 || VANTLO_CPYTHON == 313)

namespace py {

// The fast paths, one bit each, that the self-check confirmed.
enum Internal : unsigned {
  kDictWalk = 1u << 0,
  kStrHash = 1u << 1,
  kFloats = 1u << 2,
  kLists = 1u << 3,
  kPresizedDict = 1u << 4,
  kBytesResize = 1u << 5,
  kCompactInts = 1u << 6,
  kModuleState = 1u << 7,
  kDictBuild = 1u << 8,
};

namespace detail {
// Written by check_internals only; relaxed reads, since every interpreter
// that loads the module finds the same.
inline std::atomic<unsigned> g_internals{0};
inline bool fast(Internal which) noexcept {
  if constexpr (!VANTLO_INTERNALS) return false;
  return (detail::g_internals.load(std::memory_order_relaxed) & which) != 0;
}
}  // namespace detail

// Checks each private assumption of this build on the running interpreter
// and on `module`, the module object being set up, and turns on the fast
// paths that pass. One that fails is named in a RuntimeWarning: the module
// works on through the public API. False with an exception set only if
// memory ran out (or the warning became an error).
bool check_internals(PyObject* module) noexcept;

#if VANTLO_INTERNALS
namespace detail {
// A module object's head, as far as its state.
struct ModuleHead {
  PyObject_HEAD
  PyObject* dict;
  PyModuleDef* def;
  void* state;
};
}  // namespace detail
#endif

// The state of a module object made from a definition with state.
inline void* module_state(PyObject* module) noexcept {
#if VANTLO_INTERNALS
  if (detail::fast(kModuleState)) [[likely]]
    return reinterpret_cast<detail::ModuleHead*>(module)->state;
#endif
  return PyModule_GetState(module);
}

#if VANTLO_INTERNALS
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

// The next pair of a combined table (ma_values null) from *pos on,
// skipping deleted pairs.
inline bool combined_next(PyDictObject* dict, Py_ssize_t& pos, PyObject*& key,
                          PyObject*& value) noexcept {
  auto* keys = reinterpret_cast<DictKeys*>(dict->ma_keys);
  char* entries = keys->indices + (size_t{1} << keys->log2_index_bytes);
  if (keys->kind != 0)
    return next_entry(reinterpret_cast<StrEntry*>(entries), keys->nentries, pos, key, value);
  return next_entry(reinterpret_cast<GeneralEntry*>(entries), keys->nentries, pos, key, value);
}
}  // namespace detail
#endif

// Each pair of a dict in order, as PyDict_Next gives them. PyDict_Next is an
// exported function with general checks, about fifty instructions a pair,
// and dict-heavy documents spend a sixth of packing in it; a combined table
// (every dict but the split ones that instances share keys through) keeps
// its pairs in one array in insertion order, read here in place. Like
// PyDict_Next it re-reads the table at every step, so Python code run
// between steps that resizes or empties the dict leaves nothing dangling;
// the caller checks the size as before.
class DictPairs {
 public:
  explicit DictPairs(PyObject* dict) noexcept : dict_(reinterpret_cast<PyDictObject*>(dict)) {}

  bool next(PyObject*& key, PyObject*& value) noexcept {
#if VANTLO_INTERNALS
    if (detail::fast(kDictWalk) && !dict_->ma_values) [[likely]]
      return detail::combined_next(dict_, pos_, key, value);
#endif
    return PyDict_Next(reinterpret_cast<PyObject*>(dict_), &pos_, &key, &value) != 0;
  }

 private:
  PyDictObject* dict_;
  Py_ssize_t pos_ = 0;
};

// str's own hash of s (also for a subclass, whose __hash__ is Python code
// that may fail or disagree with the text), read where the interpreter
// keeps it once computed. Cannot fail.
inline Py_hash_t str_hash(PyObject* s) noexcept {
#if VANTLO_INTERNALS
  if (detail::fast(kStrHash)) [[likely]] {
    Py_hash_t h = reinterpret_cast<PyASCIIObject*>(s)->hash;
    if (h != -1) return h;
  }
#endif
  return PyUnicode_Type.tp_hash(s);
}

#if VANTLO_INTERNALS
namespace detail {
inline PyObject* float_fast(double x) noexcept {
  auto* f = static_cast<PyFloatObject*>(PyObject_Malloc(sizeof(PyFloatObject)));
  if (!f) return PyErr_NoMemory();
  PyObject_Init(reinterpret_cast<PyObject*>(f), &PyFloat_Type);
  f->ob_fval = x;
  return reinterpret_cast<PyObject*>(f);
}
// An untracked list of room for n items, holding none yet.
inline PyObject* list_fast(Py_ssize_t n) noexcept {
  auto* l = PyObject_GC_New(PyListObject, &PyList_Type);
  if (!l) return nullptr;
  Py_SET_SIZE(l, 0);
  l->allocated = 0;
  l->ob_item = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(PyObject*)));
  if (!l->ob_item) {
    Py_DECREF(l);
    return PyErr_NoMemory();
  }
  l->allocated = n;
  return reinterpret_cast<PyObject*>(l);
}
}  // namespace detail
#endif

// A new float. Made without the interpreter's free list: reaching it costs
// a lookup of the thread's state, which from a shared library is a call, on
// top of the allocator's own; and it keeps a hundred objects at most,
// nothing for a stream.
inline PyObject* new_float(double x) noexcept {
#if VANTLO_INTERNALS
  if (detail::fast(kFloats)) [[likely]]
    return detail::float_fast(x);
#endif
  return PyFloat_FromDouble(x);
}

// A new list of n > 0 items that the caller sets in order. Untracked by the
// collector until done(), so that no Python code run meanwhile (a zone
// lookup) can reach it through gc.get_objects() and change it. On the fast
// path the item array is left uncleared and no free list is used (as for
// floats). Released if not done, holding the items set so far.
class ListFill {
 public:
  explicit ListFill(Py_ssize_t n) noexcept : ListFill(n, detail::fast(kLists)) {}
  // On the path chosen (the self-check's way to try the fast one).
  ListFill(Py_ssize_t n, [[maybe_unused]] bool fast) noexcept : n_(n) {
#if VANTLO_INTERNALS
    fast_ = fast;
    if (fast_) [[likely]] {
      list_ = detail::list_fast(n);
      return;
    }
#endif
    list_ = PyList_New(n);
    if (list_) PyObject_GC_UnTrack(list_);
  }
  ~ListFill() {
    if (!list_) return;
    // (PyList_New's items are null until set, and released as none.)
    if (fast_) Py_SET_SIZE(list_, filled_);
    Py_DECREF(list_);
  }
  ListFill(const ListFill&) = delete;
  ListFill& operator=(const ListFill&) = delete;

  // False when memory ran out, with the exception set.
  explicit operator bool() const noexcept { return list_ != nullptr; }
  void set(Py_ssize_t i, PyObject* item) noexcept {
    PyList_SET_ITEM(list_, i, item);
    filled_ = i + 1;
  }
  // For a filler that writes the items itself, in order, and says how far
  // it got before the list is released or done.
  PyObject** items() const noexcept { return reinterpret_cast<PyListObject*>(list_)->ob_item; }
  void filled(Py_ssize_t n) noexcept { filled_ = n; }
  // The whole list, tracked, once all n items are set. Inline: a list of
  // two floats costs a dozen instructions besides.
  [[gnu::always_inline]] PyObject* done() noexcept {
    if (fast_) Py_SET_SIZE(list_, n_);
    PyObject_GC_Track(list_);
    return std::exchange(list_, nullptr);
  }

 private:
  PyObject* list_ = nullptr;
  Py_ssize_t n_;
  Py_ssize_t filled_ = 0;
  bool fast_ = false;
};

// A new dict sized up front for n pairs, so that filling it never resizes.
inline PyObject* new_dict([[maybe_unused]] Py_ssize_t n) noexcept {
#if VANTLO_INTERNALS
  if (n > 5 && detail::fast(kPresizedDict)) return _PyDict_NewPresized(n);
#endif
  return PyDict_New();
}

#if VANTLO_INTERNALS
namespace detail {
// A table of str keys as the interpreter lays one out: 2^log2_size index
// slots of the narrowest signed width that holds them, then the entries;
// sized for n pairs as _PyDict_NewPresized sizes a dict (eight slots, five
// usable, for up to five). Null when memory ran out, with the exception set.
DictKeys* new_str_table(Py_ssize_t n) noexcept;
// Releases a table that no dict took, and the pairs it holds.
void free_str_table(DictKeys* keys) noexcept;
// A dict presized for n pairs and filled through the API with the pairs of
// keys, which is released; null with the exception set.
PyObject* table_to_api(DictKeys* keys, Py_ssize_t n) noexcept;

inline StrEntry* str_entries(DictKeys* keys) noexcept {
  return reinterpret_cast<StrEntry*>(keys->indices + (size_t{1} << keys->log2_index_bytes));
}
// Index slot i: an entry's position, or -1 for an empty slot.
inline Py_ssize_t table_index(const DictKeys* keys, size_t i) noexcept {
  const uint8_t l = keys->log2_size;
  if (l < 8) return reinterpret_cast<const int8_t*>(keys->indices)[i];
  if (l < 16) return reinterpret_cast<const int16_t*>(keys->indices)[i];
  if (l < 32) return reinterpret_cast<const int32_t*>(keys->indices)[i];
  return reinterpret_cast<const int64_t*>(keys->indices)[i];
}
inline void set_table_index(DictKeys* keys, size_t i, Py_ssize_t ix) noexcept {
  const uint8_t l = keys->log2_size;
  if (l < 8) reinterpret_cast<int8_t*>(keys->indices)[i] = static_cast<int8_t>(ix);
  else if (l < 16) reinterpret_cast<int16_t*>(keys->indices)[i] = static_cast<int16_t>(ix);
  else if (l < 32) reinterpret_cast<int32_t*>(keys->indices)[i] = static_cast<int32_t>(ix);
  else reinterpret_cast<int64_t*>(keys->indices)[i] = ix;
}
// Puts the pair into the table, which has room for every pair announced,
// probing as the interpreter's lookup probes; takes both references. True
// when the value is of a type the collector tracks.
inline bool table_insert(DictKeys* keys, PyObject* key, PyObject* value) noexcept {
  const Py_hash_t hash = str_hash(key);
  const size_t mask = (size_t{1} << keys->log2_size) - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  StrEntry* entries = str_entries(keys);
  for (size_t perturb = static_cast<size_t>(hash);;) {
    Py_ssize_t ix = table_index(keys, i);
    if (ix < 0) break;
    PyObject* k = entries[ix].key;
    if (k == key || (str_hash(k) == hash && PyUnicode_Compare(k, key) == 0)) {
      // The first key stays; the value is replaced.
      PyObject* old = std::exchange(entries[ix].value, value);
      Py_DECREF(key);
      Py_DECREF(old);
      return PyType_IS_GC(Py_TYPE(value));
    }
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
  set_table_index(keys, i, keys->nentries);
  entries[keys->nentries] = {key, value};
  ++keys->nentries;
  --keys->usable;
  return PyType_IS_GC(Py_TYPE(value));
}
// An empty dict given the table, tracked by the collector if `tracks`; the
// table is released if that fails (null, with the exception set).
PyObject* dict_around(DictKeys* keys, bool tracks) noexcept;
}  // namespace detail
#endif

// A new dict of n > 0 pairs that the caller adds in order; a later key
// equal to an earlier one replaces its value and is dropped, as d[k] = v
// does. While every key is an exact str (always, for the decoder's texts),
// the pairs go straight into a table laid out as the interpreter lays out a
// str-keyed dict's, probed as its own lookup probes, and the dict is made
// around the table when done: PyDict_SetItem's general checks, and the
// first insertion's allocation of a table, cost a two-pair dict more than
// all the rest of its making. Untracked by the collector until done, so
// that no Python code run meanwhile can reach it. A key of another type
// moves the pairs so far into a dict filled through the API. Released if
// not done, with the pairs added so far.
class DictFill {
 public:
  explicit DictFill(Py_ssize_t n) noexcept : DictFill(n, detail::fast(kDictBuild)) {}
  // On the path chosen (the self-check's way to try the fast one).
  DictFill(Py_ssize_t n, [[maybe_unused]] bool fast) noexcept : n_(n) {
#if VANTLO_INTERNALS
    if (fast) [[likely]] {
      table_ = detail::new_str_table(n);
      ok_ = table_ != nullptr;
      return;
    }
#endif
    dict_ = new_dict(n);
    ok_ = dict_ != nullptr;
  }
  ~DictFill() {
#if VANTLO_INTERNALS
    if (table_) detail::free_str_table(table_);
#endif
    Py_XDECREF(dict_);
  }
  DictFill(const DictFill&) = delete;
  DictFill& operator=(const DictFill&) = delete;

  // False when memory ran out, with the exception set.
  explicit operator bool() const noexcept { return ok_; }

  // Takes both references, whatever the outcome. False with the exception
  // set: an unhashable key, or memory ran out.
  [[gnu::always_inline]] bool add(PyObject* key, PyObject* value) noexcept {
#if VANTLO_INTERNALS
    if (table_) [[likely]] {
      if (Py_IS_TYPE(key, &PyUnicode_Type)) [[likely]] {
        tracks_ |= detail::table_insert(table_, key, value);
        return true;
      }
      dict_ = detail::table_to_api(std::exchange(table_, nullptr), n_);
      if (!dict_) {
        Py_DECREF(key);
        Py_DECREF(value);
        return false;
      }
    }
#endif
    int r = PyDict_SetItem(dict_, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return r == 0;
  }

  // The whole dict, a new reference; null with the exception set.
  [[gnu::always_inline]] PyObject* done() noexcept {
#if VANTLO_INTERNALS
    if (table_) return detail::dict_around(std::exchange(table_, nullptr), tracks_);
#endif
    return std::exchange(dict_, nullptr);
  }

 private:
#if VANTLO_INTERNALS
  // Inline, and the helpers take the table, not this: a caller that keeps
  // the fill beside its own fields keeps those in registers.
  detail::DictKeys* table_ = nullptr;
  bool tracks_ = false;  // a value the collector may have to reach
#endif
  PyObject* dict_ = nullptr;
  Py_ssize_t n_;
  bool ok_ = false;
};

// Resizes the bytes object obj, held only by the caller, to `size` bytes,
// keeping the first `keep` (at most either size); in place where the
// interpreter can (large blocks are moved by remapping pages, not copied).
// On failure obj is released and null, and an exception is set.
inline bool resize_bytes(PyObject*& obj, Py_ssize_t size, Py_ssize_t keep) noexcept {
#if VANTLO_INTERNALS
  if (detail::fast(kBytesResize)) [[likely]]
    return _PyBytes_Resize(&obj, size) == 0;
#endif
  PyObject* resized = PyBytes_FromStringAndSize(nullptr, size);
  if (resized && keep) std::memcpy(PyBytes_AS_STRING(resized), PyBytes_AS_STRING(obj), keep);
  Py_DECREF(obj);
  obj = resized;
  return resized != nullptr;
}

// The parameter name that the running interpreter would suggest for the
// unexpected keyword argument `keyword`, as its own argument errors do from
// 3.13 on ("... Did you mean 'offset'?"), or nullptr for none. Also nullptr
// when an interrupt or MemoryError came meanwhile, which is then pending.
const char* keyword_hint(const char* const* names, size_t count, PyObject* keyword) noexcept;

// The value of an int that fits one digit (30 bits), read in place; false
// for any other, which the caller converts by the general path.
inline bool compact_int([[maybe_unused]] PyObject* v, [[maybe_unused]] int64_t& out) noexcept {
#if VANTLO_INTERNALS
  if (detail::fast(kCompactInts)) [[likely]] {
    auto* l = reinterpret_cast<PyLongObject*>(v);
    if (!PyUnstable_Long_IsCompact(l)) return false;
    out = PyUnstable_Long_CompactValue(l);
    return true;
  }
#endif
  return false;
}

}  // namespace py
