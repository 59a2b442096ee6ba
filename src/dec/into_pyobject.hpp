// Second phase of decoding: the tape of a complete, checked stream becomes
// Python objects. The only part of the decoder that calls the interpreter.
#pragma once

#include "dec/parsed_data.hpp"
#include "options/options.hpp"
#include "utils/error.hpp"
#include "utils/pyapi.hpp"
#include "utils/ref.hpp"

namespace dec {

// The pair (value, end) that unpack returns, from the tape and the caches
// the walk filled.
bool into_pyobject(utils::Interp& interp, const Tape& tape, const options::DecodeOptions& opt,
                   uint64_t end, utils::Ref& out, utils::Error& err) noexcept;

}  // namespace dec
