// Payload rules, written once for the decoder and the explainer. Every reader
// takes a tracer: the plain decoder's NullTracer compiles every trace line
// away, the explainer's writes them into its report.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "constants/variant.hpp"
#include "utils/error.hpp"
#include "utils/memory.hpp"
#include "utils/utf8.hpp"
#include "utils/zlib.hpp"

namespace dec {

// Parts of a trace line besides text and unsigned numbers.
struct Signed {
  int64_t v;
};
struct Real {
  double v;
};
struct Text {
  const uint8_t* p;
  uint64_t n;
};

struct NullTracer {
  static constexpr bool active = false;
  static constexpr bool calls_python = false;
};

// Writes one trace line when the tracer is active; a failing report sink ends
// the decoding (its error is already in the call's error slot).
#define VANTLO_TRACE(tracer, ...)                                               \
  do {                                                                          \
    if constexpr (std::remove_reference_t<decltype(tracer)>::active) {          \
      if (!(tracer).line(__VA_ARGS__)) return false;                            \
    }                                                                           \
  } while (0)

// The input of one call with what every reader needs beside it.
template <class Tracer>
struct Input {
  const uint8_t* data;
  uint64_t length;
  Tracer& tracer;
  utils::Error& err;
  utils::Arena& arena;
  utils::Decompressor inflater{};
  // Set for a second walk over a stream that a first one has checked: its
  // texts are not checked again, and those the first walk inflated come
  // from that walk's arena, in the same order, instead of being inflated
  // again.
  const utils::Arena* first_walk = nullptr;
  size_t next_inflated = 0;

  // Failure with a kind that carries nothing, or with the error just set
  // through one of its typed setters: `return in.fail(in.err.no_data(p));`.
  bool fail(utils::ErrorKind k) noexcept {
    err.set(k);
    return false;
  }
  bool fail(utils::Error&) noexcept { return false; }
};

// Unsigned LEB128 at p: value and the number of bytes it takes (1 to 10).
template <class Tracer>
bool decode_varint(Input<Tracer>& in, uint64_t p, uint32_t level, uint64_t& value,
                   uint64_t& length) noexcept {
  if constexpr (!Tracer::active) {
    if (p < in.length && in.data[p] < 0x80) [[likely]] {
      value = in.data[p];
      length = 1;
      return true;
    }
  }
  VANTLO_TRACE(in.tracer, level, "Parsing of a var_int started at offset ", p);
  uint64_t v = 0;
  uint64_t c = p;
  for (unsigned shift = 0;; shift += 7) {
    VANTLO_TRACE(in.tracer, level, "Var_int parsing, offset ", c);
    // The missing byte is at c: the start itself, or the input's end.
    if (c >= in.length) return in.fail(in.err.varint_end(c));
    uint8_t b = in.data[c++];
    // At shift 63 only the lowest bit of the group survives.
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      VANTLO_TRACE(in.tracer, level, "Var_int parsed ", v, ", ", c - p, " bytes read");
      value = v;
      length = c - p;
      return true;
    }
    if (shift > 56) return in.fail(in.err.varint_long(c));
  }
}

// The 8-byte big-endian binary64 at p.
template <class Tracer>
bool decode_float(Input<Tracer>& in, uint64_t p, uint32_t level, double& x) noexcept {
  VANTLO_TRACE(in.tracer, level, "Parsing of an 8-byte float started at offset ", p);
  if (in.length - p < 8) return in.fail(in.err.too_short(utils::ErrorKind::FloatShort, 8, in.length - p, p));
  uint64_t bits;
  std::memcpy(&bits, in.data + p, 8);
  bits = __builtin_bswap64(bits);  // big-endian on the wire
  std::memcpy(&x, &bits, 8);
  VANTLO_TRACE(in.tracer, level, "An 8-byte float (", Real{x}, ") parsed; 8 bytes read");
  return true;
}

// The scaled integer of an OptimizedFloat tag at p: m / 10^places, signed by
// the tag's range.
template <class Tracer>
[[gnu::always_inline]] inline bool decode_optimized_float(Input<Tracer>& in, uint64_t p, uint8_t tag, uint32_t level, double& x,
                            uint64_t& length) noexcept {
  VANTLO_TRACE(in.tracer, level,
               "Parsing of an optimized float started; expecting an int at offset ", p);
  uint64_t m;
  if (!decode_varint(in, p, level, m, length)) return false;
  double md = static_cast<double>(m);
  bool negative = constants::kNegFloat.holds(tag);
  unsigned places = (negative ? constants::kNegFloat : constants::kPosFloat).number(tag);
  if (places == 0) {
    x = negative ? -md : md;
    if (negative) {
      VANTLO_TRACE(in.tracer, level, "Negative float without decimals parsed: ", Real{x});
    } else {
      VANTLO_TRACE(in.tracer, level, "Positive float without decimals parsed: ", m);
    }
    return true;
  }
  double q = md / constants::kPow10[places];
  if (negative) {
    VANTLO_TRACE(in.tracer, level, "Negative float parsed: ", Real{q});
  } else {
    VANTLO_TRACE(in.tracer, level, "Positive float parsed: ", Real{q});
  }
  x = negative ? -q : q;
  return true;
}

// Validated UTF-8; on failure the error carries a copy of the bytes.
template <class Tracer>
bool check_text(Input<Tracer>& in, const uint8_t* p, uint64_t n, bool& ascii) noexcept {
  if (n <= 16 && utils::short_ascii(p, n)) {
    ascii = true;
    return true;
  }
  // A second walk reads text the first one checked: whether it is all
  // ASCII is all that is left to find.
  if (in.first_walk) {
    ascii = utils::ascii_prefix(p, n) == n;
    return true;
  }
  utils::Utf8Check c = utils::check_utf8(p, n);
  if (c.valid) {
    ascii = c.ascii;
    return true;
  }
  return in.fail(in.err.utf8(p, n, c.error_at, c.error_end));
}

// A string payload after tag 13, 40 or 41..55 at q: its text and the end of
// the payload. The text of tag 40 is inflated into `inflated`, which the
// caller keeps for as long as the text is used.
template <class Tracer>
bool decode_string(Input<Tracer>& in, uint64_t q, uint8_t tag, uint32_t level, Text& text,
                   bool& ascii, uint64_t& end, utils::Buffer& inflated) noexcept {
  VANTLO_TRACE(in.tracer, level, "Parsing of a string started at offset ", q);
  uint64_t size, start;
  if (tag == constants::byte(constants::Variant::String) ||
      tag == constants::byte(constants::Variant::CompressedString)) {
    VANTLO_TRACE(in.tracer, level, "Expected integer (string size) at offset ", q);
    uint64_t n;
    if (!decode_varint(in, q, level, size, n)) return false;
    start = q + n;
    VANTLO_TRACE(in.tracer, level, "Expected string size: ", size);
    if (in.length - start < size)
      return in.fail(in.err.too_short(utils::ErrorKind::StringLong, size, in.length - start, start));
  } else {
    size = constants::kShortString.number(tag);
    start = q;
    VANTLO_TRACE(in.tracer, level,
                 "It is an optimized string, no need to parse its size; expected string size is ",
                 size);
    if (in.length - q < size) return in.fail(in.err.too_short(utils::ErrorKind::StringShort, size, in.length - q, q));
  }
  end = start + size;
  const uint8_t* bytes = in.data + start;
  if (tag == constants::byte(constants::Variant::CompressedString)) {
    VANTLO_TRACE(in.tracer, level, "It is compressed string, so decompress it...");
    if (in.first_walk) {
      if (in.next_inflated >= in.first_walk->count()) [[unlikely]]
        return in.fail(utils::ErrorKind::NoMemory);  // the first walk kept none: cannot be
      utils::Arena::Text t = in.first_walk->text(in.next_inflated++);
      text = Text{t.data, t.size};
      return check_text(in, text.p, text.n, ascii);
    }
    utils::ErrorKind k = in.inflater.decompress(bytes, size, inflated);
    if (k != utils::ErrorKind::None) return in.fail(k);
    if (inflated.failed()) return in.fail(utils::ErrorKind::NoMemory);
    text = Text{inflated.data(), inflated.size()};
    return check_text(in, text.p, text.n, ascii);
  }
  text = Text{bytes, size};
  return check_text(in, bytes, size, ascii);
}

// A byte string payload after tag 19 at q.
template <class Tracer>
bool decode_bytes(Input<Tracer>& in, uint64_t q, uint32_t level, Text& bytes,
                  uint64_t& end) noexcept {
  VANTLO_TRACE(in.tracer, level, "Expect bytes size, parse int at ", q);
  uint64_t size, n;
  if (!decode_varint(in, q, level, size, n)) return false;
  uint64_t start = q + n;
  VANTLO_TRACE(in.tracer, level, "Bytes block expect size ", size);
  if (in.length - start < size)
    return in.fail(in.err.too_short(utils::ErrorKind::BytesShort, size, in.length - start, start));
  bytes = Text{in.data + start, size};
  end = start + size;
  return true;
}

}  // namespace dec
