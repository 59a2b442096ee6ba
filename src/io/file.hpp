// Whole files behind a borrowed descriptor.
#pragma once

#include <cstdint>

#include "errors/error.hpp"
#include "utils/memory.hpp"

namespace io {

// Reads the whole file from byte 0 up to the size its status reports, with
// pread, so the descriptor's position stays where it was and a file that
// shrinks meanwhile just yields fewer bytes. The low 32 bits of fd name the
// descriptor; -1 is refused.
bool read_file(int64_t fd, utils::Buffer& out, errors::Error& err) noexcept;

// Adler-32 of the whole file, read in pieces through a fixed buffer.
bool adler(int64_t fd, uint32_t& sum, errors::Error& err) noexcept;

}  // namespace io
