// The binding layer between Python and the operations: matching and
// converting arguments.
#pragma once

#include <cstdint>

#include "utils/error.hpp"
#include "utils/memory.hpp"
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
bool to_buffer(PyObject* o, const char* name, utils::Buffer& out) noexcept;
bool to_bytes_view(PyObject* o, const char* name, const uint8_t*& data, size_t& size) noexcept;

}  // namespace binding
