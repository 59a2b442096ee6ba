// Encoding operations behind the module's functions.
#pragma once

#include <cstdint>

#include "options/limits.hpp"
#include "errors/error.hpp"
#include "py/pyapi.hpp"
#include "py/ref.hpp"

namespace enc {

// `module`: the module object, whose state holds the interpreter's objects.
bool pack(PyObject* module, PyObject* data, uint8_t protocol_version,
          const options::EncodeLimits& limits, py::Ref& out, errors::Error& err) noexcept;

bool pack_to_file(py::Interp& interp, PyObject* py_file, PyObject* data,
                  uint8_t protocol_version, const options::EncodeLimits& limits,
                  errors::Error& err) noexcept;

// The varint alone, as bytes.
bool varint_bytes(uint64_t number, py::Ref& out, errors::Error& err) noexcept;

// Tag and payload of one float written with fresh caches, as bytes.
bool float_bytes(py::Interp& interp, double value, py::Ref& out, errors::Error& err) noexcept;

}  // namespace enc
