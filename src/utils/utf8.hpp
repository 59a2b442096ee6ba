// UTF-8: validation in the decoding phase, so that building Python strings
// later cannot fail, and the decoding of validated text into a str's
// storage, which spares the interpreter's decoder validating it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/memory.hpp"

namespace utils {

struct Utf8Check {
  bool valid;
  bool ascii;        // every byte below 0x80
  size_t error_at;   // index of the first invalid byte
  size_t error_end;  // error_at plus the length of the invalid sequence, or the
                     // end of the bytes when they stop inside a sequence
};

Utf8Check check_utf8(const uint8_t* p, size_t n) noexcept;

// Whether the n bytes at p, at most 16, are all ASCII: most keys and many
// short values, settled without a call. Reads stay within [p, p + n).
inline bool short_ascii(const uint8_t* p, size_t n) noexcept {
  uint64_t w;
  if (n > 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    w = a | b;
  } else {
    w = load_up_to_8(p, n);
  }
  return !(w & 0x8080808080808080ull);
}

// The length of the text's leading run of ASCII: n when it is all ASCII.
size_t ascii_prefix(const uint8_t* p, size_t n) noexcept;

// What a str of valid UTF-8 text needs: its code points, and a bound on
// them that selects the narrowest storage holding them all (0x7F, 0xFF,
// 0xFFFF or 0x10FFFF), as PyUnicode_New takes it.
struct Utf8Shape {
  size_t chars;
  uint32_t max_char;
};
Utf8Shape utf8_shape(const uint8_t* p, size_t n) noexcept;

// Decodes the text at p (n bytes) into `chars` code units of `kind` bytes
// each (1, 2 or 4), as utf8_shape measured it. It never reads past p + n
// nor writes past the units, and writes only valid code points: if the
// bytes were changed since they were checked (a buffer shared with other
// code), the text is wrong but the str stays sound.
void decode_utf8(const uint8_t* p, size_t n, int kind, void* out, size_t chars) noexcept;

}  // namespace utils
