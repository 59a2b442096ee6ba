// Decoding operations behind the module's functions.
#pragma once

#include <cstdint>

#include "options/limits.hpp"
#include "utils/error.hpp"
#include "utils/pyapi.hpp"
#include "utils/ref.hpp"

namespace dec {

// The varint at `offset` of the whole input: its value and its length.
bool decode_varint(const uint8_t* data, uint64_t length, uint64_t offset, uint64_t& value,
                   uint64_t& size, utils::Error& err) noexcept;

// One value from `offset` that must end exactly at the end of the input, as
// the pair (value, end).
bool unpack(utils::Interp& interp, const uint8_t* data, uint64_t length, uint64_t offset,
            const options::DecodeLimits& limits, utils::Ref& out, uint64_t& end,
            utils::Error& err) noexcept;

bool unpack_from_file(utils::Interp& interp, int64_t fd, uint64_t offset,
                      const options::DecodeLimits& limits, utils::Ref& out, uint64_t& end,
                      utils::Error& err) noexcept;

}  // namespace dec
