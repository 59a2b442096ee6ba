// Decoding operations behind the module's functions.
#pragma once

#include <cstdint>

#include "options/limits.hpp"
#include "errors/error.hpp"
#include "py/pyapi.hpp"
#include "py/ref.hpp"

namespace dec {

// The varint at `offset` of the whole input: its value and its length.
bool decode_varint(const uint8_t* data, uint64_t length, uint64_t offset, uint64_t& value,
                   uint64_t& size, errors::Error& err) noexcept;

// One value from `offset` that must end exactly at the end of the input, as
// the pair (value, end): a new reference, or nullptr with err set.
PyObject* unpack(py::Interp& interp, const uint8_t* data, uint64_t length, uint64_t offset,
                 options::DecodeLimits limits, errors::Error& err) noexcept;

PyObject* unpack_from_file(py::Interp& interp, int64_t fd, uint64_t offset,
                           options::DecodeLimits limits, errors::Error& err) noexcept;

}  // namespace dec
