/*
 * Matches the arguments of a vectorcall-style Python call to required parameter names, and
 * converts argument objects to C integers, doubles and byte inputs. Every converter failure goes
 * through arg_failed. It raises the collected Error, then notes the parameter's name, so each
 * caller just returns false. Byte inputs that are not bytes end in to_input_other. It keeps a
 * memoryview of bytes as a held buffer and copies anything else into InputBytes' buffer. The
 * InputBytes destructor releases whichever of the two was set up.
 */
#include "binding.hpp"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "errors/exception.hpp"
#include "py/internals.hpp"
#include "py/pyapi.hpp"

namespace binding {
namespace {

using errors::Error;
using errors::ErrorKind;
using py::Ref;

// Attaches "while processing '{name}'" to the pending exception.
void add_note(const char* name) {
  // Takes the pending exception out of the interpreter so add_note can be called on it; with none
  // pending there is nothing to annotate.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  Ref note(PyUnicode_FromFormat("while processing '%s'", name));
  if (note) {
    Ref r(PyObject_CallMethod(exc, "add_note", "O", note.get()));
  }
  // A failure in building or attaching the note is dropped here, so the original exception is the
  // one left raised.
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
}

// Returns false so that callers can write `return arg_failed(...)`.
bool arg_failed(Error& err, const char* name) {
  errors::raise(err);
  add_note(name);
  return false;
}

}  // namespace

bool match(const char* function, const char* const* names, size_t count, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept {
  // Too many positionals is reported first: with count 2 and nargs 3 the message reads "takes 2
  // positional arguments but 3 were given".
  if (static_cast<size_t>(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                 function, count, count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // A null slot means the parameter has no value yet; the keyword loop and the missing count below
  // both depend on it.
  for (size_t i = 0; i < count; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // The keyword values follow the positional ones in args, so keyword k's value is args[nargs +
    // k].
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* kname = PyUnicode_AsUTF8(key);
    if (!kname) return false;
    size_t i = 0;
    while (i < count && std::strcmp(names[i], kname) != 0) ++i;
    if (i == count) {
      // With the hint the running interpreter gives for its own functions.
      const char* hint = py::keyword_hint(names, count, key);
      // An error from the hint lookup takes precedence over the TypeError.
      if (PyErr_Occurred()) return false;
      if (hint)
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'. Did you mean '%s'?",
                     function, kname, hint);
      else
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, kname);
      return false;
    }
    // The parameter was already filled, either positionally or by an earlier keyword.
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
      // Two missing names give "'a' and 'b'"; with three, seen 2 adds ", " and seen 3 adds ", and
      // ", giving "'a', 'b', and 'c'".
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

namespace detail {

// The interpreter's conversion to a C long, then a range check.
bool to_long_slow(PyObject* o, const char* name, long lo, long hi, long& out) noexcept {
  Error err;
  // -1 is also a valid result, so it counts as failure only with an error pending.
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return arg_failed(err.python(), name);
  // For to_u8 the range is 0..255, so 300 raises OverflowError.
  if (v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return arg_failed(err.python(), name);
  }
  out = v;
  return true;
}

bool to_u64_slow(PyObject* o, const char* name, uint64_t& out) noexcept {
  Error err;
  Ref index;
  if (!PyLong_Check(o)) {
    // `index` owns the converted object, keeping it alive while it is read below.
    index.reset(PyNumber_Index(o));
    if (!index) return arg_failed(err.python(), name);
    o = index.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // All ones is a valid value too, so the pending error decides; negative ints raise here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return arg_failed(err.python(), name);
  out = v;
  return true;
}

bool to_f64_slow(PyObject* o, const char* name, double& out) noexcept {
  Error err;
  double v = PyFloat_AsDouble(o);
  // -1.0 is a valid result, so the pending error decides, as above.
  if (v == -1.0 && PyErr_Occurred()) return arg_failed(err.python(), name);
  out = v;
  return true;
}

}  // namespace detail

namespace {

// A memoryview of contiguous unsigned bytes, viewed; false (no error set)
// for any other memoryview, which is read as a sequence instead. Iterating
// such a view gives exactly its bytes.
bool byte_view(PyObject* o, Py_buffer& view) noexcept {
  if (!PyMemoryView_Check(o)) return false;
  // A view that refuses this request is not an error here; the caller reads it as a sequence.
  if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) < 0) {
    PyErr_Clear();
    return false;
  }
  // A null format means unsigned bytes by the buffer protocol, so only an exact "B" or none is
  // accepted.
  bool bytes = view.itemsize == 1 && view.ndim <= 1 &&
               (!view.format || (view.format[0] == 'B' && view.format[1] == 0)) &&
               PyBuffer_IsContiguous(&view, 'C');
  // A kept view is owned by the caller, which must release it.
  if (!bytes) PyBuffer_Release(&view);
  return bytes;
}

// Copies the integers of a sequence that are all bytes.
bool copy_sequence(py::Interp& interp, PyObject* o, const char* name,
                   utils::Buffer& out) noexcept {
  Error err;
  PyObject* seq = interp.imported(py::Class::Sequence);
  if (!seq) return arg_failed(err.python(), name);
  int is_seq = PyObject_IsInstance(o, seq);
  if (is_seq < 0) return arg_failed(err.python(), name);
  if (!is_seq) {
    err.type_test(Ref::borrow(o), "Sequence");
    return arg_failed(err, name);
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return arg_failed(err.python(), name);
  // The iteration decides the real count; failures of the buffer are checked by the caller through
  // failed().
  out.reserve(static_cast<size_t>(n));
  Ref it(PyObject_GetIter(o));
  if (!it) return arg_failed(err.python(), name);
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref hold(item);
    uint8_t b;
    // to_u8 has already raised and noted the name, so it is not passed to arg_failed again.
    if (!to_u8(item, name, b)) return false;
    out.push(b);
  }
  // PyIter_Next returns null both at the end and on error.
  if (PyErr_Occurred()) return arg_failed(err.python(), name);
  return true;
}

}  // namespace

bool to_input_other(py::Interp& interp, PyObject* o, const char* name,
                    InputBytes& out) noexcept {
  Error err;
  // A str would fail item by item; this message says what to do instead.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str is not a byte sequence; encode it to bytes first");
    return arg_failed(err.python(), name);
  }
  // The buffer is constructed before any branch, so the destructor frees it on every path.
  utils::Buffer& copy = out.start_copy();
  if (PyByteArray_Check(o)) {
    copy.append(reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o)),
                static_cast<size_t>(PyByteArray_GET_SIZE(o)));
  } else if ((out.viewed_ = byte_view(o, out.view_))) {
    // Only bytes cannot change while the call runs Python code (a zone
    // lookup, a signal handler, an audit hook): a read-only view of a
    // bytearray, an array or a mapped file is copied like a writable one,
    // since its bytes are validated first and read again later.
    PyObject* base = PyMemoryView_GET_BASE(o);  // null for a view of raw memory
    // Only here does the view stay held: data_ points into it, and the destructor releases it
    // because viewed_ stays true.
    if (base && PyBytes_Check(base)) {
      out.data_ = static_cast<const uint8_t*>(out.view_.buf);
      out.size_ = static_cast<size_t>(out.view_.len);
      return true;
    }
    copy.append(static_cast<const uint8_t*>(out.view_.buf),
                static_cast<size_t>(out.view_.len));
    // Once copied, the view is released now and viewed_ cleared so the destructor does not release
    // it again.
    PyBuffer_Release(&out.view_);
    out.viewed_ = false;
  } else if (!copy_sequence(interp, o, name, copy)) {
    return false;
  }
  if (copy.failed()) {
    err.set(ErrorKind::NoMemory);
    return arg_failed(err, name);
  }
  out.data_ = copy.data();
  out.size_ = copy.size();
  return true;
}

bool to_bytes_view(PyObject* o, const char* name, const uint8_t*& data, size_t& size) noexcept {
  if (!PyBytes_Check(o)) {
    Error err;
    err.type_test(Ref::borrow(o), "bytes");
    return arg_failed(err, name);
  }
  // The pointer is into the object itself, valid only while `o` is alive.
  data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
  size = static_cast<size_t>(PyBytes_GET_SIZE(o));
  return true;
}

}  // namespace binding
