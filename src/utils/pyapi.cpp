/*
 * Holds the interpreter objects the module keeps for the whole process. load_interpreter_objects
 * fills the date-time C API and the interned names, which datetime_api and name read back.
 * imported imports a class on first request and keeps it. loaded gives a class only when its
 * module is already imported, clearing any error instead of raising it.
 */
#include "utils/pyapi.hpp"
#include <iterator>

namespace utils {
namespace {

// Process-wide and never released: the module cannot be unloaded.
PyDateTime_CAPI* g_datetime = nullptr;
PyObject* g_names[static_cast<int>(Name::count)] = {};
PyObject* g_classes[static_cast<int>(Class::count)] = {};

constexpr const char* kNames[] = {"timestamp", "key",   "utcoffset", "fromutc",
                                  "add_note",  "strip", "write",     "flush"};
static_assert(std::size(kNames) == static_cast<size_t>(Name::count));

struct Where {
  const char* module;
  const char* attr;
};
constexpr Where kClasses[] = {
    {"zoneinfo", "ZoneInfo"},
    {"zoneinfo", "ZoneInfoNotFoundError"},
    {"collections.abc", "Sequence"},
    {"io", "TextIOBase"},
};
static_assert(std::size(kClasses) == static_cast<size_t>(Class::count));

}  // namespace

bool load_interpreter_objects() noexcept {
  if (!g_datetime)
    g_datetime = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (!g_datetime) return false;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    // A name already made is kept, so a repeated load after a failure makes only the missing ones.
    if (!g_names[i]) g_names[i] = PyUnicode_InternFromString(kNames[i]);
    if (!g_names[i]) return false;
  }
  return true;
}

PyDateTime_CAPI* datetime_api() noexcept { return g_datetime; }

PyObject* name(Name n) noexcept { return g_names[static_cast<int>(n)]; }

PyObject* imported(Class c) noexcept {
  PyObject*& slot = g_classes[static_cast<int>(c)];
  if (!slot) {
    const Where& w = kClasses[static_cast<int>(c)];
    Ref mod(PyImport_ImportModule(w.module));
    if (!mod) return nullptr;
    // When the attribute lookup fails, the slot stays null with the exception set, and the next
    // request imports again.
    slot = PyObject_GetAttrString(mod.get(), w.attr);
  }
  return slot;
}

PyObject* loaded(Class c) noexcept {
  PyObject* slot = g_classes[static_cast<int>(c)];
  if (slot) return slot;
  // Not loaded, or no memory to ask: the caller takes its general path.
  Ref module_name(PyUnicode_FromString(kClasses[static_cast<int>(c)].module));
  // PyImport_GetModule looks only in the modules already imported and never imports. It returns
  // null both when the module is absent and on error, so the error is cleared either way.
  Ref mod(module_name ? PyImport_GetModule(module_name.get()) : nullptr);
  if (!mod) {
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
  // MemoryError is itself an Exception, so it needs its own test after the first.
  return !PyErr_GivenExceptionMatches(exc, PyExc_Exception) ||
         PyErr_GivenExceptionMatches(exc, PyExc_MemoryError);
}

}  // namespace utils
