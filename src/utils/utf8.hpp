// UTF-8 validation in the decoding phase, so that building Python strings
// later cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

struct Utf8Check {
  bool valid;
  bool ascii;        // every byte below 0x80
  size_t error_at;   // index of the first invalid byte
  size_t error_end;  // error_at plus the length of the invalid sequence, or the
                     // end of the bytes when they stop inside a sequence
};

Utf8Check check_utf8(const uint8_t* p, size_t n) noexcept;

}  // namespace utils
