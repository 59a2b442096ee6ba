/*
 * Fills and empties one interpreter's Interp state. load takes the date-time capsule's table, the
 * interned names and the small ints, filling only slots still empty, so a load that failed partway
 * can be run again. imported and loaded fill class slots lazily, the latter only from modules
 * already imported. traverse and clear are the collector's and the module's hooks, and
 * fatal_pending sorts pending exceptions.
 */
#include "py/pyapi.hpp"

#include <iterator>

namespace py {
namespace {

// Same order as the Name enumerators; the static_assert checks only the count.
constexpr const char* kNames[] = {"timestamp", "key", "utcoffset", "fromutc", "write", "flush"};
static_assert(std::size(kNames) == static_cast<size_t>(Name::count));

struct Where {
  const char* module;
  const char* attr;
};
// Indexed by Class, so the order must match that enum.
constexpr Where kClasses[] = {
    {"zoneinfo", "ZoneInfo"},
    {"zoneinfo", "ZoneInfoNotFoundError"},
    {"collections.abc", "Sequence"},
    {"io", "TextIOBase"},
};
static_assert(std::size(kClasses) == static_cast<size_t>(Class::count));

}  // namespace

bool Interp::load() noexcept {
  // The capsule is held for as long as the table it points to is used.
  if (!capsule_) {
    Ref mod(PyImport_ImportModule("datetime"));
    capsule_ = mod ? PyObject_GetAttrString(mod.get(), "datetime_CAPI") : nullptr;
    if (!capsule_) return false;
  }
  datetime_ =
      static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule_, PyDateTime_CAPSULE_NAME));
  if (!datetime_) return false;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (!names_[i]) names_[i] = PyUnicode_InternFromString(kNames[i]);
    if (!names_[i]) return false;
  }
  // Index is v - kSmallIntLow: -5 goes to 0 and 256 to 261, so 262 ints.
  for (int64_t v = kSmallIntLow; v <= kSmallIntHigh; ++v) {
    PyObject*& slot = small_ints_[v - kSmallIntLow];
    if (!slot) slot = PyLong_FromLongLong(v);
    if (!slot) return false;
  }
  return true;
}

int Interp::traverse(visitproc visit, void* arg) noexcept {
  Py_VISIT(capsule_);
  for (PyObject* o : names_) Py_VISIT(o);
  for (PyObject* o : classes_) Py_VISIT(o);
  return 0;
}

void Interp::clear() noexcept {
  // Nulled first, as it points into memory the capsule owns.
  datetime_ = nullptr;
  Py_CLEAR(capsule_);
  for (PyObject*& o : names_) Py_CLEAR(o);
  for (PyObject*& o : classes_) Py_CLEAR(o);
  for (PyObject*& o : small_ints_) Py_CLEAR(o);
  keys_.clear();
  zlib_.clear();
}

PyObject* Interp::imported(Class c) noexcept {
  PyObject*& slot = classes_[static_cast<int>(c)];
  if (!slot) {
    const Where& w = kClasses[static_cast<int>(c)];
    Ref mod(PyImport_ImportModule(w.module));
    if (!mod) return nullptr;
    // The import may have run Python code that filled the slot meanwhile.
    PyObject* cls = PyObject_GetAttrString(mod.get(), w.attr);
    if (!cls) return nullptr;
    // Drops any class put there meanwhile, so no reference leaks.
    Py_XSETREF(slot, cls);
  }
  return slot;
}

PyObject* Interp::loaded(Class c) noexcept {
  PyObject* slot = classes_[static_cast<int>(c)];
  if (slot) return slot;
  // Not loaded, or no memory to ask: the caller takes its general path.
  Ref module_name(PyUnicode_FromString(kClasses[static_cast<int>(c)].module));
  Ref mod(module_name ? PyImport_GetModule(module_name.get()) : nullptr);
  if (!mod) {
    // Clears any error from making the name, so the caller sees none.
    PyErr_Clear();
    return nullptr;
  }
  PyObject* cls = imported(c);
  if (!cls) PyErr_Clear();
  return cls;
}

bool fatal_pending() noexcept {
  PyObject* exc = PyErr_Occurred();
  if (!exc) return false;
  // KeyboardInterrupt is not an Exception, so true; ValueError is false.
  return !PyErr_GivenExceptionMatches(exc, PyExc_Exception) ||
         PyErr_GivenExceptionMatches(exc, PyExc_MemoryError);
}

}  // namespace py
