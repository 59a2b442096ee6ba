#include "py/internals.hpp"

#include <cstring>

#include "py/pyapi.hpp"

namespace py {
namespace {

// Each check answers 1 (the assumption holds), 0 (it does not: the
// fallback serves) or -1 (memory ran out; an exception is set). Every
// check looks at plausibility before it follows a mirrored pointer, so that
// a layout that has moved is never followed into memory it does not
// describe.
#if VANTLO_INTERNALS

// Whether the fast walk gives exactly PyDict_Next's pairs for this dict of
// `entries` slots (pairs plus deleted ones) and key kind.
bool walks_alike(PyObject* dict, Py_ssize_t entries, bool str_keys) noexcept {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values) return false;
  auto* keys = reinterpret_cast<detail::DictKeys*>(d->ma_keys);
  if (keys->log2_size < 3 || keys->log2_size > 30 ||
      keys->log2_index_bytes < keys->log2_size ||
      keys->log2_index_bytes > keys->log2_size + 3 || keys->nentries != entries ||
      keys->nentries > (Py_ssize_t{1} << keys->log2_size) || (keys->kind != 0) != str_keys)
    return false;
  Py_ssize_t slow_pos = 0, fast_pos = 0;
  PyObject *k1, *v1, *k2, *v2;
  for (;;) {
    bool more = PyDict_Next(dict, &slow_pos, &k1, &v1) != 0;
    if (detail::combined_next(d, fast_pos, k2, v2) != more) return false;
    if (!more) return true;
    if (k1 != k2 || v1 != v2 || slow_pos != fast_pos) return false;
  }
}

// A dict of n pairs with keys made by `key`, every third pair then deleted.
template <class MakeKey>
Ref holed_dict(Py_ssize_t n, MakeKey key) noexcept {
  Ref d(PyDict_New());
  if (!d) return d;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref k(key(i)), v(PyLong_FromSsize_t(i));
    if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return Ref();
  }
  for (Py_ssize_t i = 0; i < n; i += 3) {
    Ref k(key(i));
    if (!k || PyDict_DelItem(d.get(), k.get()) < 0) return Ref();
  }
  return d;
}

int check_dict_walk() noexcept {
  auto text = [](Py_ssize_t i) { return PyUnicode_FromFormat("k%zd", i); };
  auto number = [](Py_ssize_t i) { return PyLong_FromSsize_t(i * 7 + 1); };
  // Sizes with one- and two-byte index tables.
  for (Py_ssize_t n : {5, 200}) {
    Ref str_keys = holed_dict(n, text);
    Ref int_keys = holed_dict(n, number);
    if (!str_keys || !int_keys) return -1;
    if (!walks_alike(str_keys.get(), n, true) || !walks_alike(int_keys.get(), n, false)) return 0;
  }
  return 1;
}

int check_str_hash() noexcept {
  // Fresh objects (none is short enough to be shared), ASCII and not.
  for (const char* text : {"never hashed before", "caf\xc3\xa9 \xe2\x98\x83 never hashed"}) {
    Ref s(PyUnicode_FromString(text));
    if (!s) return -1;
    auto* field = &reinterpret_cast<PyASCIIObject*>(s.get())->hash;
    if (*field != -1) return 0;
    Py_hash_t h = PyObject_Hash(s.get());
    if (h == -1) return -1;
    if (*field != h || PyUnicode_Type.tp_hash(s.get()) != h) return 0;
  }
  return 1;
}

// Whether a and b are equal objects of the same exact type; -1 on failure.
int same(PyObject* a, PyObject* b) noexcept {
  if (Py_TYPE(a) != Py_TYPE(b)) return 0;
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

int check_floats() noexcept {
  PyTypeObject& t = PyFloat_Type;
  if (t.tp_basicsize != sizeof(PyFloatObject) || t.tp_itemsize != 0 ||
      PyType_HasFeature(&t, Py_TPFLAGS_HAVE_GC) || t.tp_free != PyObject_Free)
    return 0;
  for (double x : {2.5, -1e300}) {
    Ref made(detail::float_fast(x)), usual(PyFloat_FromDouble(x));
    if (!made || !usual) return -1;
    if (PyFloat_AsDouble(made.get()) != x) return 0;
    int r = same(made.get(), usual.get());
    if (r != 1) return r;
    if (PyObject_Hash(made.get()) != PyObject_Hash(usual.get())) return 0;
  }
  return 1;
}

int check_lists() noexcept {
  PyTypeObject& t = PyList_Type;
  if (t.tp_basicsize != sizeof(PyListObject) || t.tp_itemsize != 0 ||
      !PyType_HasFeature(&t, Py_TPFLAGS_HAVE_GC) || t.tp_free != PyObject_GC_Del)
    return 0;
  {
    // Left part way: released with the items set so far.
    ListFill partial(2, true);
    Ref item(PyLong_FromSsize_t(1000003));
    if (!partial || !item) return -1;
    partial.set(0, item.release());
  }
  constexpr Py_ssize_t n = 3;
  ListFill fill(n, true);
  Ref usual(PyList_New(0));
  if (!fill || !usual) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PyLong_FromSsize_t(i * 1000003));
    if (!item || PyList_Append(usual.get(), item.get()) < 0) return -1;
    fill.set(i, item.release());
  }
  Ref made(fill.done());
  if (PyList_GET_SIZE(made.get()) != n || !PyObject_GC_IsTracked(made.get())) return 0;
  int r = same(made.get(), usual.get());
  if (r != 1) return r;
  // Growing it moves the item array with the interpreter's allocator.
  for (Py_ssize_t i = 0; i < 100; ++i)
    if (PyList_Append(made.get(), Py_None) < 0 || PyList_Append(usual.get(), Py_None) < 0)
      return -1;
  return same(made.get(), usual.get());
}

int check_presized_dict() noexcept {
  constexpr Py_ssize_t n = 100;
  Ref made(_PyDict_NewPresized(n)), usual(PyDict_New());
  if (!made || !usual) return -1;
  if (!PyDict_CheckExact(made.get()) || PyDict_GET_SIZE(made.get()) != 0) return 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref k(PyUnicode_FromFormat("k%zd", i));
    if (!k || PyDict_SetItem(made.get(), k.get(), Py_None) < 0 ||
        PyDict_SetItem(usual.get(), k.get(), Py_None) < 0)
      return -1;
  }
  return same(made.get(), usual.get());
}

// Dicts made by DictFill, held against dicts filled through the API with
// the same pairs: sizes with one- and two-byte index tables, a key repeated,
// and a key of another type on the way; each then looked up, walked,
// grown and shrunk.
int check_dict_build() noexcept {
  for (Py_ssize_t n : {1, 5, 6, 200}) {
    for (int variant = 0; variant < 3; ++variant) {
      DictFill fill(n, true);
      Ref usual(PyDict_New());
      if (!fill || !usual) return -1;
      for (Py_ssize_t i = 0; i < n; ++i) {
        // variant 1: every fourth key repeats the one before it; variant 2:
        // the last key an int.
        Py_ssize_t k = variant == 1 && i % 4 == 3 ? i - 1 : i;
        Ref key(variant == 2 && i == n - 1 ? PyLong_FromSsize_t(k)
                                            : PyUnicode_FromFormat("key %zd", k));
        Ref value(PyLong_FromSsize_t(i * 1000003));
        if (!key || !value || PyDict_SetItem(usual.get(), key.get(), value.get()) < 0) return -1;
        if (!fill.add(key.release(), value.release())) return -1;
      }
      Ref made(fill.done());
      if (!made) return -1;
      if (!PyDict_CheckExact(made.get()) || PyDict_GET_SIZE(made.get()) != PyDict_GET_SIZE(usual.get()))
        return 0;
      for (int step = 0; step < 2; ++step) {
        Py_ssize_t a = 0, b = 0;
        PyObject *k1, *v1, *k2, *v2;
        for (;;) {
          bool more = PyDict_Next(usual.get(), &a, &k1, &v1) != 0;
          if ((PyDict_Next(made.get(), &b, &k2, &v2) != 0) != more) return 0;
          if (!more) break;
          int r = same(k1, k2);
          if (r != 1) return r;
          // Looked up by an equal key of its own, whose hash is not yet known.
          Ref probe(PyUnicode_CheckExact(k1) ? PyUnicode_FromFormat("%U", k1) : Py_NewRef(k1));
          if (!probe) return -1;
          if (PyDict_GetItemWithError(made.get(), probe.get()) != v1) return PyErr_Occurred() ? -1 : 0;
        }
        int r = same(made.get(), usual.get());
        if (r != 1) return r;
        // Grown past its room, one key removed, then walked again.
        for (Py_ssize_t i = 0; step == 0 && i < 20; ++i) {
          Ref key(PyUnicode_FromFormat("more %zd", i));
          if (!key || PyDict_SetItem(made.get(), key.get(), Py_None) < 0 ||
              PyDict_SetItem(usual.get(), key.get(), Py_None) < 0)
            return -1;
        }
        Py_ssize_t first = 0;
        PyObject *gone, *v;
        if (step == 0 && PyDict_Next(usual.get(), &first, &gone, &v)) {
          Ref held = Ref::borrow(gone);
          if (PyDict_DelItem(made.get(), gone) < 0 || PyDict_DelItem(usual.get(), gone) < 0)
            return -1;
        }
      }
    }
  }
  {
    // Left part way: released with the pairs added so far.
    DictFill partial(3, true);
    Ref key(PyUnicode_FromString("left")), value(PyLong_FromSsize_t(1000003));
    if (!partial || !key || !value) return -1;
    partial.add(key.release(), value.release());
  }
  // A dict that holds a container is tracked by the collector, as the
  // interpreter's own would be.
  DictFill fill(1, true);
  Ref key(PyUnicode_FromString("list")), value(PyList_New(0));
  if (!fill || !key || !value) return -1;
  fill.add(key.release(), value.release());
  Ref made(fill.done());
  if (!made) return -1;
  return PyObject_GC_IsTracked(made.get()) ? 1 : 0;
}

int check_bytes_resize() noexcept {
  constexpr Py_ssize_t first = 64, kept = 10;
  PyObject* b = PyBytes_FromStringAndSize(nullptr, first);
  if (!b) return -1;
  for (Py_ssize_t i = 0; i < first; ++i) PyBytes_AS_STRING(b)[i] = static_cast<char>(i * 7);
  for (Py_ssize_t size : {Py_ssize_t{1} << 20, kept}) {
    if (_PyBytes_Resize(&b, size) < 0) return -1;  // b is released
    bool ok = PyBytes_CheckExact(b) && PyBytes_GET_SIZE(b) == size && PyBytes_AS_STRING(b)[size] == 0;
    for (Py_ssize_t i = 0; ok && i < kept; ++i)
      ok = PyBytes_AS_STRING(b)[i] == static_cast<char>(i * 7);
    if (!ok) {
      Py_DECREF(b);
      return 0;
    }
  }
  Py_DECREF(b);
  return 1;
}

int check_compact_ints() noexcept {
  constexpr long long digit = 1LL << PyLong_SHIFT;
  for (long long v : {0LL, 1LL, -1LL, digit - 1, 1 - digit, digit, -digit, 1LL << 62, -(1LL << 62)}) {
    Ref o(PyLong_FromLongLong(v));
    if (!o) return -1;
    auto* l = reinterpret_cast<PyLongObject*>(o.get());
    bool small = v > -digit && v < digit;
    if (PyUnstable_Long_IsCompact(l) != small) return 0;
    if (small && PyUnstable_Long_CompactValue(l) != v) return 0;
  }
  return 1;
}

struct Check {
  Internal bit;
  const char* name;
  int (*run)() noexcept;
};
constexpr Check kChecks[] = {
    {kDictWalk, "dict table layout", check_dict_walk},
    {kStrHash, "str hash field", check_str_hash},
    {kFloats, "float allocation", check_floats},
    {kLists, "list allocation", check_lists},
    {kPresizedDict, "_PyDict_NewPresized", check_presized_dict},
    {kDictBuild, "dict table making", check_dict_build},
    {kBytesResize, "_PyBytes_Resize", check_bytes_resize},
    {kCompactInts, "compact int layout", check_compact_ints},
};

#endif  // VANTLO_INTERNALS

}  // namespace

bool check_internals([[maybe_unused]] PyObject* module) noexcept {
#if VANTLO_INTERNALS
  unsigned passed = 0;
  char failed[256] = "";
  auto note = [&](Internal bit, const char* name, bool ok) {
    if (ok) {
      passed |= bit;
    } else if (std::strlen(failed) + std::strlen(name) + 3 < sizeof(failed)) {
      if (failed[0]) std::strcat(failed, ", ");
      std::strcat(failed, name);
    }
  };
  for (const Check& c : kChecks) {
    int r = c.run();
    if (r < 0) return false;
    note(c.bit, c.name, r != 0);
  }
  // The module's own head: its state where the interpreter says it is.
  note(kModuleState, "module state",
       PyModule_Type.tp_basicsize >= static_cast<Py_ssize_t>(sizeof(detail::ModuleHead)) &&
           PyModule_GetState(module) != nullptr &&
           reinterpret_cast<detail::ModuleHead*>(module)->state == PyModule_GetState(module));
  detail::g_internals.store(passed, std::memory_order_relaxed);
  if (failed[0] &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "vantlo: on this interpreter the fast paths for %s failed their "
                       "check; the public API serves instead (slower)",
                       failed) < 0)
    return false;
#endif
  return true;
}

#if VANTLO_INTERNALS
namespace detail {

DictKeys* new_str_table(Py_ssize_t n) noexcept {
  // As the interpreter sizes a presized dict: the fewest slots, eight at
  // least, of which two thirds hold entries, for (3n + 1) / 2.
  const size_t want = (static_cast<size_t>(n) * 3 + 1) / 2;
  uint8_t log2_size = 3;
  while ((size_t{1} << log2_size) < want) ++log2_size;
  const uint8_t log2_index_bytes = log2_size < 8    ? log2_size
                                   : log2_size < 16 ? log2_size + 1
                                   : log2_size < 32 ? log2_size + 2
                                                    : log2_size + 3;
  const Py_ssize_t usable = static_cast<Py_ssize_t>(((size_t{1} << log2_size) << 1) / 3);
  const size_t index_bytes = size_t{1} << log2_index_bytes;
  const size_t entry_bytes = sizeof(StrEntry) * static_cast<size_t>(usable);
  // The interpreter frees a table with PyObject_Free, or keeps one of the
  // smallest size for reuse: the block is the size it would have made.
  auto* keys = static_cast<DictKeys*>(PyObject_Malloc(sizeof(DictKeys) + index_bytes + entry_bytes));
  if (!keys) {
    PyErr_NoMemory();
    return nullptr;
  }
  keys->refcnt = 1;
  keys->log2_size = log2_size;
  keys->log2_index_bytes = log2_index_bytes;
  keys->kind = 1;  // exact str keys
  keys->version = 0;
  keys->usable = usable;
  keys->nentries = 0;
  std::memset(keys->indices, 0xff, index_bytes);  // every slot empty
  std::memset(keys->indices + index_bytes, 0, entry_bytes);
  return keys;
}

void free_str_table(DictKeys* keys) noexcept {
  StrEntry* e = str_entries(keys);
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    Py_DECREF(e[i].key);
    Py_DECREF(e[i].value);
  }
  PyObject_Free(keys);
}

PyObject* dict_around(DictKeys* keys, bool tracks) noexcept {
  PyObject* d = PyDict_New();  // empty: its table is the shared empty one
  if (!d) {
    free_str_table(keys);
    return nullptr;
  }
  auto* dict = reinterpret_cast<PyDictObject*>(d);
  dict->ma_used = keys->nentries;
  dict->ma_keys = reinterpret_cast<PyDictKeysObject*>(keys);
  if (tracks && !PyObject_GC_IsTracked(d)) PyObject_GC_Track(d);
  return d;
}

PyObject* table_to_api(DictKeys* keys, Py_ssize_t n) noexcept {
  Ref dict(new_dict(n));
  StrEntry* e = str_entries(keys);
  for (Py_ssize_t i = 0; dict && i < keys->nentries; ++i)
    if (PyDict_SetItem(dict.get(), e[i].key, e[i].value) < 0) dict.reset();
  free_str_table(keys);
  return dict.release();
}

}  // namespace detail
#endif

const char* keyword_hint([[maybe_unused]] const char* const* names, [[maybe_unused]] size_t count,
                         [[maybe_unused]] PyObject* keyword) noexcept {
  const char* hint = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  Ref module(PyImport_ImportModule("_suggestions"));
  Ref suggest(module ? PyObject_GetAttrString(module.get(), "_generate_suggestions") : nullptr);
  Ref candidates(suggest ? PyList_New(static_cast<Py_ssize_t>(count)) : nullptr);
  for (size_t i = 0; candidates && i < count; ++i) {
    PyObject* name = PyUnicode_FromString(names[i]);
    if (!name) candidates.reset();
    else PyList_SET_ITEM(candidates.get(), static_cast<Py_ssize_t>(i), name);
  }
  Ref found(candidates ? PyObject_CallFunctionObjArgs(suggest.get(), candidates.get(), keyword,
                                                      nullptr)
                       : nullptr);
  if (found && PyUnicode_Check(found.get())) {
    const char* text = PyUnicode_AsUTF8(found.get());
    for (size_t i = 0; text && i < count && !hint; ++i)
      if (std::strcmp(names[i], text) == 0) hint = names[i];
  }
  // No module, no answer: the message goes without a hint.
  if (!fatal_pending()) PyErr_Clear();
#endif
  return hint;
}

}  // namespace py
