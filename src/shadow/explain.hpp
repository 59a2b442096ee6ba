// The explainer: the decoder's walk with a tracer that reports every step.
#pragma once

#include <cstdint>

#include "options/limits.hpp"
#include "errors/error.hpp"
#include "py/pyapi.hpp"
#include "py/ref.hpp"

namespace shadow {

// The report of the stream at `offset` of the input, as a str.
bool explains(const uint8_t* data, uint64_t length, uint64_t offset,
              const options::DecodeLimits& limits, py::Ref& out, errors::Error& err) noexcept;

// The report of the whole file behind the descriptor, written to py_file.
bool explain(py::Interp& interp, int64_t file_descriptor, PyObject* py_file, uint64_t offset,
             const options::DecodeLimits& limits, errors::Error& err) noexcept;

}  // namespace shadow
