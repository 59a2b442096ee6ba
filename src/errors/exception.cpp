/*
 * Turns an Error into a Python exception object, or into the text of the explain report's last
 * line. The five kinds whose wording needs the interpreter (PythonSet, Utf8, ZoneKeyLong,
 * Unsupported, TypeTest) are built here. Every other kind gets its text from own_message and its
 * class from exception_type. raise sets the result as the pending exception and empties the Error;
 * error_text prefers own_message and otherwise uses str() of the same exception. If building an
 * exception fails, the exception from that failure is returned in its place.
 */
#include "errors/exception.hpp"

#include "py/pyapi.hpp"

namespace errors {
namespace {

// None is named as 'None' rather than by its type's qualified name.
py::Ref type_test_message(PyObject* obj, const char* target) {
  if (obj == Py_None) return py::Ref(PyUnicode_FromFormat("'None' is not an instance of '%s'", target));
  py::Ref qual(PyType_GetQualName(Py_TYPE(obj)));
  // An empty Ref leaves the qualname failure pending, and exception_object then returns that
  // exception.
  if (!qual) return py::Ref();
  return py::Ref(PyUnicode_FromFormat("'%U' object is not an instance of '%s'", qual.get(), target));
}

// The class called with the message; on failure the exception of that.
py::Ref exception_object(PyObject* type, PyObject* message) {
  // A null message means formatting it failed, so the exception pending from that failure is what
  // the caller gets.
  if (!message) return py::Ref(PyErr_GetRaisedException());
  py::Ref exc(PyObject_CallOneArg(type, message));
  if (!exc) return py::Ref(PyErr_GetRaisedException());
  return exc;
}

py::Ref text_of(const utils::Buffer& b) {
  // "replace" turns any invalid bytes in own_message's text into U+FFFD, so decoding cannot fail
  // on them.
  return py::Ref(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(b.data()),
                                  static_cast<Py_ssize_t>(b.size()), "replace"));
}

}  // namespace

py::Ref to_exception(Error& err, Dialect dialect) noexcept {
  switch (err.kind) {
    case ErrorKind::PythonSet: {
      // When nothing is pending, a SystemError is raised and taken at once, so this kind still
      // yields an exception object.
      py::Ref exc(PyErr_GetRaisedException());
      if (!exc) {
        PyErr_SetString(PyExc_SystemError, "error reported without an exception");
        exc.reset(PyErr_GetRaisedException());
      }
      return exc;
    }
    case ErrorKind::Utf8: {
      py::Ref exc(PyUnicodeDecodeError_Create(
          "utf-8", reinterpret_cast<const char*>(err.bytes.data()),
          static_cast<Py_ssize_t>(err.bytes.size()), static_cast<Py_ssize_t>(err.a),
          static_cast<Py_ssize_t>(err.b), "invalid utf-8"));
      if (!exc) exc.reset(PyErr_GetRaisedException());
      return exc;
    }
    case ErrorKind::ZoneKeyLong: {
      // zoneinfo's own class, with a message that shows the key's start.
      py::Ref start(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(err.bytes.data()),
                                     static_cast<Py_ssize_t>(err.bytes.size()), "ignore"));
      // err.a is the key's full length, while bytes holds only its shown start. "ignore" drops a
      // character that was cut off at the end of that start.
      py::Ref msg(start ? PyUnicode_FromFormat("No time zone found with key %U... (%llu bytes)",
                                           start.get(), static_cast<unsigned long long>(err.a))
                    : nullptr);
      return exception_object(err.obj.get(), msg.get());
    }
    case ErrorKind::Unsupported: {
      // This is the unqualified name: a type Foo gives "Unsupported type-Foo", raised as
      // AttributeError.
      py::Ref type_name(PyType_GetName(reinterpret_cast<PyTypeObject*>(err.obj.get())));
      py::Ref msg(type_name ? PyUnicode_FromFormat("Unsupported type-%U", type_name.get()) : nullptr);
      return exception_object(PyExc_AttributeError, msg.get());
    }
    case ErrorKind::TypeTest: {
      py::Ref msg = type_test_message(err.obj.get(), err.target);
      return exception_object(PyExc_TypeError, msg.get());
    }
    default: {
      utils::Buffer text;
      own_message(err, dialect, text);
      // A buffer that ran out of memory becomes MemoryError rather than a truncated message.
      if (text.failed()) {
        PyErr_NoMemory();
        return py::Ref(PyErr_GetRaisedException());
      }
      py::Ref msg = text_of(text);
      return exception_object(exception_type(err), msg.get());
    }
  }
}

PyObject* raise(Error& err) noexcept {
  py::Ref exc = to_exception(err, Dialect::Decoder);
  if (exc) PyErr_SetRaisedException(exc.release());
  // Assigning an empty Error drops obj and bytes and sets the kind back to None.
  err = Error{};
  return nullptr;
}

void error_text(Error& err, utils::Buffer& out) noexcept {
  // The module's own errors are their report wording, which has no white
  // space at either end.
  if (own_message(err, Dialect::Explain, out)) return;
  py::Ref exc = to_exception(err, Dialect::Explain);
  py::Ref text(exc ? PyObject_Str(exc.get()) : nullptr);
  // backslashreplace writes lone surrogates as escape text, so encoding the trimmed str cannot
  // fail on them.
  py::Ref trimmed(text ? PyObject_CallMethod(text.get(), "strip", nullptr) : nullptr);
  py::Ref utf8(trimmed ? PyUnicode_AsEncodedString(trimmed.get(), "utf-8", "backslashreplace")
                   : nullptr);
  if (utf8)
    out.append(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(utf8.get())),
               static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
  // Making the text runs interpreter code, and with it any pending signal
  // handler: an interrupt raised there is the caller's, not lost.
  if (!py::fatal_pending()) PyErr_Clear();
}

}  // namespace errors
