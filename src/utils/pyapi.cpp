#include "utils/pyapi.hpp"

namespace utils {
namespace {

PyDateTime_CAPI* g_datetime = nullptr;

PyObject* import_attr(PyObject*& slot, const char* module, const char* attr) noexcept {
  if (!slot) {
    Ref mod(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    slot = PyObject_GetAttrString(mod.get(), attr);
  }
  return slot;
}

}  // namespace

bool load_datetime_api() noexcept {
  if (!g_datetime)
    g_datetime = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return g_datetime != nullptr;
}

PyDateTime_CAPI* datetime_api() noexcept { return g_datetime; }

PyObject* zoneinfo_class() noexcept {
  static PyObject* cls = nullptr;
  return import_attr(cls, "zoneinfo", "ZoneInfo");
}

PyObject* zone_not_found_class() noexcept {
  static PyObject* cls = nullptr;
  return import_attr(cls, "zoneinfo", "ZoneInfoNotFoundError");
}

PyObject* sequence_class() noexcept {
  static PyObject* cls = nullptr;
  return import_attr(cls, "collections.abc", "Sequence");
}

bool fatal_pending() noexcept {
  PyObject* exc = PyErr_Occurred();
  if (!exc) return false;
  return !PyErr_GivenExceptionMatches(exc, PyExc_Exception) ||
         PyErr_GivenExceptionMatches(exc, PyExc_MemoryError);
}

PyObject* name(Name n) noexcept {
  static const char* const texts[] = {"timestamp", "key", "utcoffset", "add_note", "strip"};
  static PyObject* interned[static_cast<int>(Name::count)] = {};
  PyObject*& slot = interned[static_cast<int>(n)];
  if (!slot) slot = PyUnicode_InternFromString(texts[static_cast<int>(n)]);
  return slot;
}

}  // namespace utils
