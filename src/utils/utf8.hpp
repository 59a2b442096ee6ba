// UTF-8: validation in the decoding phase, so that building Python strings
// later cannot fail, and the decoding of validated text into a str's
// storage, which spares the interpreter's decoder validating it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/memory.hpp"

namespace utils {

// The forms of UTF-8's bytes, for every place that reads them.
//
// A continuation byte, 10xxxxxx, carries six bits of the sequence its lead
// opened; it never opens one.
constexpr bool is_continuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// The bytes of the sequence that b opens, by its form: 1 for ASCII, 2 from
// 0xC0, 3 from 0xE0, 4 from 0xF0; 0 for a continuation byte and from 0xF5
// on, where four bytes would pass U+10FFFF.
constexpr unsigned sequence_length(uint8_t b) noexcept {
  return b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
}

// The byte that opens the UTF-8 form of code point c.
constexpr uint8_t lead_byte(uint32_t c) noexcept {
  return static_cast<uint8_t>(c < 0x80      ? c
                              : c < 0x800   ? 0xC0 | c >> 6
                              : c < 0x10000 ? 0xE0 | c >> 12
                                            : 0xF0 | c >> 18);
}

// Where the byte after a lead must lie: a continuation byte, in a narrower
// range where the lead's form would otherwise spell a code point in more
// bytes than it needs (after 0xE0 and 0xF0; after 0xC0 and 0xC1 nothing is
// left), a surrogate (0xED) or one beyond U+10FFFF (0xF4).
struct ByteRange {
  uint8_t low, high;
  constexpr bool has(uint8_t b) const noexcept { return b >= low && b <= high; }
};
constexpr ByteRange second_byte_range(uint8_t lead) noexcept {
  switch (lead) {
    case 0xC0:
    case 0xC1: return {0x80, 0x7F};  // empty
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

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
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = a | b;
  } else {
    // One to three bytes (short keys, letters): the first, the middle and
    // the last cover them, and where each stands does not matter here.
    if (n == 0) return true;
    w = p[0] | p[n / 2] | p[n - 1];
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
