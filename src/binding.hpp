// The binding layer between Python and the operations: matching and
// converting arguments.
#pragma once

#include <cstdint>

#include "utils/error.hpp"
#include "utils/memory.hpp"
#include "utils/pyapi.hpp"
#include "utils/ref.hpp"

namespace binding {

// Matches positional and keyword arguments to the names, all required.
bool match(const char* function, const char* const* names, size_t count, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, PyObject** out) noexcept;

// Converters by parameter kind. On failure the error is raised with the note
// "while processing '{name}'" and false is returned.
bool to_u8(PyObject* o, const char* name, uint8_t& out) noexcept;
bool to_i32(PyObject* o, const char* name, int32_t& out) noexcept;
bool to_i64(PyObject* o, const char* name, int64_t& out) noexcept;
bool to_u64(PyObject* o, const char* name, uint64_t& out) noexcept;
bool to_f64(PyObject* o, const char* name, double& out) noexcept;

// The bytes of a byte-sequence argument. Immutable buffers (bytes, a
// memoryview of bytes and its slices) are read where they are, held for the
// call; anything whose bytes Python code or another process could change
// during the call (bytearray, array, mmap, views of them, read-only or not)
// and other sequences of integers are copied.
class InputBytes {
 public:
  InputBytes() noexcept = default;
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes() {
    if (view_.obj) PyBuffer_Release(&view_);
  }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  friend bool to_input(utils::Interp& interp, PyObject* o, const char* name,
                       InputBytes& out) noexcept;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  Py_buffer view_{};
  utils::Buffer copy_;
};
bool to_input(utils::Interp& interp, PyObject* o, const char* name, InputBytes& out) noexcept;
bool to_bytes_view(PyObject* o, const char* name, const uint8_t*& data, size_t& size) noexcept;

}  // namespace binding
