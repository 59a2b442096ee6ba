// The binding layer between Python and the operations: matching and
// converting arguments.
#pragma once

#include <climits>
#include <cstdint>
#include <new>

#include "errors/error.hpp"
#include "py/internals.hpp"
#include "utils/memory.hpp"
#include "py/pyapi.hpp"
#include "py/ref.hpp"

namespace binding {

// Matches positional and keyword arguments to the names, all required.
bool match(const char* function, const char* const* names, size_t count, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept;

namespace detail {
// An exact int of one digit, read in place: most arguments are.
inline bool compact_int(PyObject* o, long& out) noexcept {
  int64_t v;
  if (!PyLong_CheckExact(o) || !py::compact_int(o, v)) return false;
  out = static_cast<long>(v);
  return true;
}
// Everything else, by the interpreter's conversions; out of line.
bool to_long_slow(PyObject* o, const char* name, long lo, long hi, long& out) noexcept;
bool to_u64_slow(PyObject* o, const char* name, uint64_t& out) noexcept;
bool to_f64_slow(PyObject* o, const char* name, double& out) noexcept;

inline bool to_long_in(PyObject* o, const char* name, long lo, long hi, long& out) noexcept {
  if (compact_int(o, out) && out >= lo && out <= hi) [[likely]]
    return true;
  return to_long_slow(o, name, lo, hi, out);
}
}  // namespace detail

// Converters by parameter kind. On failure the error is raised with the note
// "while processing '{name}'" and false is returned.
inline bool to_u8(PyObject* o, const char* name, uint8_t& out) noexcept {
  long v;
  if (!detail::to_long_in(o, name, 0, 255, v)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}
inline bool to_i32(PyObject* o, const char* name, int32_t& out) noexcept {
  long v;
  if (!detail::to_long_in(o, name, INT32_MIN, INT32_MAX, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}
inline bool to_i64(PyObject* o, const char* name, int64_t& out) noexcept {
  long v;
  if (!detail::to_long_in(o, name, LONG_MIN, LONG_MAX, v)) return false;
  out = v;
  return true;
}
inline bool to_u64(PyObject* o, const char* name, uint64_t& out) noexcept {
  if (long v; detail::compact_int(o, v) && v >= 0) [[likely]] {
    out = static_cast<uint64_t>(v);
    return true;
  }
  return detail::to_u64_slow(o, name, out);
}
inline bool to_f64(PyObject* o, const char* name, double& out) noexcept {
  if (PyFloat_CheckExact(o)) [[likely]] {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  return detail::to_f64_slow(o, name, out);
}

// The bytes of a byte-sequence argument. Immutable buffers (bytes, a
// memoryview of bytes and its slices) are read where they are, held for the
// call; anything whose bytes Python code or another process could change
// during the call (bytearray, array, mmap, views of them, read-only or not)
// and other sequences of integers are copied.
class InputBytes {
 public:
  InputBytes() noexcept {}
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes() {
    if (viewed_) PyBuffer_Release(&view_);
    if (copied_) copy_.~Vec();
  }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  friend bool to_input(py::Interp& interp, PyObject* o, const char* name,
                       InputBytes& out) noexcept;
  friend bool to_input_other(py::Interp& interp, PyObject* o, const char* name,
                             InputBytes& out) noexcept;
  // The copy, made only for an input that needs one: bytes, the commonest,
  // set up nothing else.
  utils::Buffer& start_copy() noexcept {
    new (&copy_) utils::Buffer();
    copied_ = true;
    return copy_;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool viewed_ = false;
  bool copied_ = false;
  Py_buffer view_;  // held while viewed_, set up only then
  union {
    utils::Buffer copy_;  // made by start_copy(), live while copied_
  };
};
// Anything but bytes; out of line.
bool to_input_other(py::Interp& interp, PyObject* o, const char* name,
                    InputBytes& out) noexcept;
// Bytes, as most inputs are, inline.
inline bool to_input(py::Interp& interp, PyObject* o, const char* name,
                     InputBytes& out) noexcept {
  if (PyBytes_Check(o)) [[likely]] {
    out.data_ = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    out.size_ = static_cast<size_t>(PyBytes_GET_SIZE(o));
    return true;
  }
  return to_input_other(interp, o, name, out);
}
bool to_bytes_view(PyObject* o, const char* name, const uint8_t*& data, size_t& size) noexcept;

}  // namespace binding
