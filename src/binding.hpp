// The binding layer between Python and the operations: matching and
// converting arguments, and turning error values into Python exceptions.
#pragma once

#include <cstdint>

#include "utils/error.hpp"
#include "utils/memory.hpp"
#include "utils/ref.hpp"

namespace binding {

// The one place where an error value becomes a Python exception. Returns
// nullptr so that callers can `return raise(err);`.
PyObject* raise(utils::Error& err) noexcept;

// The exception object an error stands for (a pending Python exception is
// taken over), in the decoder's or the explainer's words.
utils::Ref to_exception(utils::Error& err, utils::Dialect dialect) noexcept;

// The text form of an error for the explain report: str() of its exception,
// white space trimmed at both ends, as UTF-8 appended to out. Consumes a
// pending Python exception.
void error_text(utils::Error& err, utils::Buffer& out) noexcept;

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
