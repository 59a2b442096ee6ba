// The one place where an error value becomes a Python exception, or the
// text of the explain report's final line.
#pragma once

#include "errors/error.hpp"
#include "utils/memory.hpp"
#include "py/ref.hpp"

namespace errors {

// Sets the exception the error stands for (a pending one is kept) and clears
// the error. Returns nullptr so that callers can `return raise(err);`.
PyObject* raise(Error& err) noexcept;

// The exception object an error stands for, in the dialect's words; a
// pending Python exception is taken over.
py::Ref to_exception(Error& err, Dialect dialect) noexcept;

// The error's text for the explain report: str() of its exception, white
// space trimmed at both ends, as UTF-8 appended to out. Consumes a pending
// Python exception, except an interrupt or MemoryError raised meanwhile
// (py::fatal_pending), which stays for the caller.
void error_text(Error& err, utils::Buffer& out) noexcept;

}  // namespace errors
