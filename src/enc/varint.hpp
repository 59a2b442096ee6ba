// Writing unsigned LEB128 varints.
#pragma once

#include <cstddef>
#include <cstdint>

namespace enc {

inline constexpr size_t kMaxVarint = 10;

// Writes the shortest varint of v at out; gives its length (1 to 10).
inline size_t put_varint(uint8_t* out, uint64_t v) noexcept {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// Appends the varint of v to the sink in one write.
template <class Sink>
bool encode_varint(uint64_t v, Sink& sink) noexcept {
  uint8_t b[kMaxVarint];
  return sink.write(b, put_varint(b, v));
}

}  // namespace enc
