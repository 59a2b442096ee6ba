#include "utils/dict.hpp"

#include "utils/ref.hpp"

namespace utils {

namespace {

// Whether the fast walk gives exactly PyDict_Next's pairs for this dict of
// `entries` slots (pairs plus deleted ones) and key kind.
bool walks_alike(PyObject* dict, Py_ssize_t entries, bool str_keys) noexcept {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values) return false;
  // Plausibility first, so that a layout that has moved is never followed
  // into memory it does not describe.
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
    if (combined_next(d, fast_pos, k2, v2) != more) return false;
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

}  // namespace

bool verify_dict_layout() noexcept {
  detail::g_dict_layout_ok = false;
  auto text = [](Py_ssize_t i) { return PyUnicode_FromFormat("k%zd", i); };
  auto number = [](Py_ssize_t i) { return PyLong_FromSsize_t(i * 7 + 1); };
  // Sizes with one- and two-byte index tables.
  for (Py_ssize_t n : {5, 200}) {
    Ref str_keys = holed_dict(n, text);
    Ref int_keys = holed_dict(n, number);
    if (!str_keys || !int_keys) return false;
    if (!walks_alike(str_keys.get(), n, true) || !walks_alike(int_keys.get(), n, false))
      return true;  // not the layout we know: PyDict_Next everywhere
  }
  detail::g_dict_layout_ok = true;
  return true;
}

}  // namespace utils
