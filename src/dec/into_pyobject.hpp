// Second phase of decoding: the nodes of a complete, checked stream become
// Python objects, from the tape that kept them for a short stream, or by a
// second walk over a long one. The only part of the decoder that makes
// Python objects; the walks call the interpreter only at their signal
// checks, where a handler may run Python code.
#pragma once

#include <cstdint>

#include "dec/parsed_data.hpp"
#include "dec/readers.hpp"
#include "options/limits.hpp"
#include "options/options.hpp"
#include "errors/error.hpp"
#include "py/pyapi.hpp"
#include "py/ref.hpp"

namespace dec {

// The pair (value, end) that unpack returns, from the tape of a stream that
// it holds whole and the caches the walk filled.
bool into_pyobject(py::Interp& interp, const Tape& tape, const options::DecodeOptions& opt,
                   uint64_t end, py::Ref& out, errors::Error& err) noexcept;
// The same for a tape of one node.
bool lone_into_pyobject(py::Interp& interp, const Tape& tape, const options::DecodeOptions& opt,
                        uint64_t end, py::Ref& out, errors::Error& err) noexcept;
// The pair for one node, on a tape or not, of a kind whose object needs
// nothing of the call: None, True, False, EmptyBytes, Bytes, Int, Float or a
// String that is no cache entry's. A new reference, or nullptr with err set.
PyObject* plain_into_pyobject(py::Interp& interp, ParsedData d, uint64_t end,
                              errors::Error& err) noexcept;

// The same from a second walk over the stream from `offset`, which the first
// walk checked to `end`. `in` is the first walk's input, whose arena holds
// the texts that walk inflated, and `opt` its caches, which the second walk
// fills again. Out of line: the stack guard for Python code that zone
// lookups run starts in its frame.
[[gnu::noinline]] bool build_from_walk(py::Interp& interp, Input<NullTracer>& in,
                                       options::DecodeOptions& opt, uint64_t offset,
                                       const options::DecodeLimits& limits, uint64_t end,
                                       py::Ref& out, errors::Error& err) noexcept;

}  // namespace dec
