// Encoding operations behind the module's functions.
#pragma once

#include <cstdint>

#include "options/limits.hpp"
#include "utils/error.hpp"
#include "utils/pyapi.hpp"
#include "utils/ref.hpp"

namespace enc {

// `module`: the module object, whose state holds the interpreter's objects.
bool pack(PyObject* module, PyObject* data, uint8_t protocol_version,
          const options::EncodeLimits& limits, utils::Ref& out, utils::Error& err) noexcept;

bool pack_to_file(utils::Interp& interp, PyObject* py_file, PyObject* data,
                  uint8_t protocol_version, const options::EncodeLimits& limits,
                  utils::Error& err) noexcept;

// The varint alone, as bytes.
bool varint_bytes(uint64_t number, utils::Ref& out, utils::Error& err) noexcept;

// Tag and payload of one float written with fresh caches, as bytes.
bool float_bytes(utils::Interp& interp, double value, utils::Ref& out, utils::Error& err) noexcept;

}  // namespace enc
