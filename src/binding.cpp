#include "binding.hpp"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "utils/pyapi.hpp"

namespace binding {
namespace {

using utils::Error;
using utils::ErrorKind;
using utils::Ref;

Ref type_test_message(PyObject* obj, const char* target) {
  if (obj == Py_None) return Ref(PyUnicode_FromFormat("'None' is not an instance of '%s'", target));
  Ref qual(PyType_GetQualName(Py_TYPE(obj)));
  if (!qual) return Ref();
  return Ref(PyUnicode_FromFormat("'%U' object is not an instance of '%s'", qual.get(), target));
}

Ref exception_object(PyObject* type, PyObject* message) {
  if (!message) return Ref(PyErr_GetRaisedException());
  Ref exc(PyObject_CallOneArg(type, message));
  if (!exc) return Ref(PyErr_GetRaisedException());
  return exc;
}

// Attaches "while processing '{name}'" to the pending exception.
void add_note(const char* name) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  Ref note(PyUnicode_FromFormat("while processing '%s'", name));
  if (note) {
    Ref r(PyObject_CallMethodOneArg(exc, utils::name(utils::Name::add_note), note.get()));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

bool arg_failed(Error& err, const char* name) {
  raise(err);
  add_note(name);
  return false;
}

// The interpreter's conversion to a C long, then a range check.
bool to_long_in(PyObject* o, const char* name, long lo, long hi, long& out) {
  Error err;
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return arg_failed(err.python(), name);
  if (v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return arg_failed(err.python(), name);
  }
  out = v;
  return true;
}

}  // namespace

Ref to_exception(Error& err, utils::Dialect dialect) noexcept {
  switch (err.kind) {
    case ErrorKind::PythonSet: {
      Ref exc(PyErr_GetRaisedException());
      if (!exc) {
        PyErr_SetString(PyExc_SystemError, "error reported without an exception");
        exc.reset(PyErr_GetRaisedException());
      }
      return exc;
    }
    case ErrorKind::Utf8: {
      Ref exc(PyUnicodeDecodeError_Create(
          "utf-8", reinterpret_cast<const char*>(err.bytes.data()),
          static_cast<Py_ssize_t>(err.bytes.size()),
          static_cast<Py_ssize_t>(err.a), static_cast<Py_ssize_t>(err.b), "invalid utf-8"));
      if (!exc) exc.reset(PyErr_GetRaisedException());
      return exc;
    }
    case ErrorKind::ZoneKeyLong: {
      PyObject* cls = utils::imported(utils::Class::ZoneInfoNotFoundError);
      if (!cls) return Ref(PyErr_GetRaisedException());
      Ref start(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(err.bytes.data()),
                                     static_cast<Py_ssize_t>(err.bytes.size()), "ignore"));
      Ref msg(start ? PyUnicode_FromFormat("No time zone found with key %U... (%llu bytes)",
                                           start.get(),
                                           static_cast<unsigned long long>(err.a))
                    : nullptr);
      return exception_object(cls, msg.get());
    }
    case ErrorKind::Unsupported: {
      Ref type_name(PyType_GetName(reinterpret_cast<PyTypeObject*>(err.obj.get())));
      Ref msg(type_name ? PyUnicode_FromFormat("Unsupported type-%U", type_name.get()) : nullptr);
      return exception_object(PyExc_AttributeError, msg.get());
    }
    case ErrorKind::TypeTest: {
      Ref msg = type_test_message(err.obj.get(), err.target);
      return exception_object(PyExc_TypeError, msg.get());
    }
    default: {
      Ref msg;
      try {
        std::string text = utils::message(err, dialect);
        msg.reset(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
      }
      return exception_object(utils::exception_type(err), msg.get());
    }
  }
}

PyObject* raise(Error& err) noexcept {
  Ref exc = to_exception(err, utils::Dialect::Decoder);
  if (exc) PyErr_SetRaisedException(exc.release());
  err = Error{};
  return nullptr;
}

void error_text(Error& err, utils::Buffer& out) noexcept {
  Ref exc = to_exception(err, utils::Dialect::Explain);
  Ref text(exc ? PyObject_Str(exc.get()) : nullptr);
  Ref trimmed(text ? PyObject_CallMethodNoArgs(text.get(), utils::name(utils::Name::strip))
                   : nullptr);
  Ref utf8(trimmed ? PyUnicode_AsEncodedString(trimmed.get(), "utf-8", "backslashreplace")
                   : nullptr);
  if (utf8)
    out.append(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(utf8.get())),
               static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
  PyErr_Clear();
}

bool match(const char* function, const char* const* names, size_t count, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept {
  if (static_cast<size_t>(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                 function, count, count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (size_t i = 0; i < count; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* kname = PyUnicode_AsUTF8(key);
    if (!kname) return false;
    size_t i = 0;
    while (i < count && std::strcmp(names[i], kname) != 0) ++i;
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, kname);
      return false;
    }
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, kname);
      return false;
    }
    out[i] = args[nargs + k];
  }
  size_t missing = 0;
  for (size_t i = 0; i < count; ++i) missing += out[i] == nullptr;
  if (missing) try {
    std::string list;
    size_t seen = 0;
    for (size_t i = 0; i < count; ++i) {
      if (out[i]) continue;
      ++seen;
      if (seen > 1) list += missing == 2 ? " and " : (seen == missing ? ", and " : ", ");
      list += "'";
      list += names[i];
      list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function,
                 missing, missing == 1 ? "" : "s", list.c_str());
    return false;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

bool to_u8(PyObject* o, const char* name, uint8_t& out) noexcept {
  long v;
  if (!to_long_in(o, name, 0, 255, v)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool to_i32(PyObject* o, const char* name, int32_t& out) noexcept {
  long v;
  if (!to_long_in(o, name, INT32_MIN, INT32_MAX, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool to_i64(PyObject* o, const char* name, int64_t& out) noexcept {
  long v;
  if (!to_long_in(o, name, LONG_MIN, LONG_MAX, v)) return false;
  out = v;
  return true;
}

bool to_u64(PyObject* o, const char* name, uint64_t& out) noexcept {
  Error err;
  Ref index;
  if (!PyLong_Check(o)) {
    index.reset(PyNumber_Index(o));
    if (!index) return arg_failed(err.python(), name);
    o = index.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return arg_failed(err.python(), name);
  out = v;
  return true;
}

bool to_f64(PyObject* o, const char* name, double& out) noexcept {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  Error err;
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return arg_failed(err.python(), name);
  out = v;
  return true;
}

bool to_buffer(PyObject* o, const char* name, utils::Buffer& out) noexcept {
  Error err;
  if (PyBytes_Check(o)) {
    out.append(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
               static_cast<size_t>(PyBytes_GET_SIZE(o)));
  } else if (PyByteArray_Check(o)) {
    out.append(reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o)),
               static_cast<size_t>(PyByteArray_GET_SIZE(o)));
  } else if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str is not a byte sequence; encode it to bytes first");
    return arg_failed(err.python(), name);
  } else {
    PyObject* seq = utils::imported(utils::Class::Sequence);
    if (!seq) return arg_failed(err.python(), name);
    int is_seq = PyObject_IsInstance(o, seq);
    if (is_seq < 0) return arg_failed(err.python(), name);
    if (!is_seq) {
      err.set(ErrorKind::TypeTest);
      err.obj = Ref::borrow(o);
      err.target = "Sequence";
      return arg_failed(err, name);
    }
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return arg_failed(err.python(), name);
    out.reserve(static_cast<size_t>(n));
    Ref it(PyObject_GetIter(o));
    if (!it) return arg_failed(err.python(), name);
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref hold(item);
      uint8_t b;
      if (!to_u8(item, name, b)) return false;
      out.push(b);
    }
    if (PyErr_Occurred()) return arg_failed(err.python(), name);
  }
  if (out.failed()) {
    err.set(ErrorKind::NoMemory);
    return arg_failed(err, name);
  }
  return true;
}

bool to_bytes_view(PyObject* o, const char* name, const uint8_t*& data, size_t& size) noexcept {
  if (!PyBytes_Check(o)) {
    Error err;
    err.set(ErrorKind::TypeTest);
    err.obj = Ref::borrow(o);
    err.target = "bytes";
    return arg_failed(err, name);
  }
  data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
  size = static_cast<size_t>(PyBytes_GET_SIZE(o));
  return true;
}

}  // namespace binding
