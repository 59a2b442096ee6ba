// Payload rules, written once for the decoder and the explainer. Every reader
// takes a tracer and tells it what it reads: the plain decoder's NullTracer
// hears nothing, the explainer's writes the report's lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "constants/variant.hpp"
#include "shadow/lines.hpp"
#include "errors/error.hpp"
#include "utils/memory.hpp"
#include "utils/utf8.hpp"
#include "utils/zlib.hpp"

namespace dec {

// Values of a report line besides unsigned numbers.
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
struct Hex {
  uint8_t v;
};

using shadow::Event;

struct NullTracer {
  static constexpr bool active = false;
  static constexpr bool calls_python = false;
};

// Tells an active tracer of an event at a nesting level, with the values of
// its line; the words are the report's (shadow/lines.hpp). A failing report
// sink ends the decoding (its error is already in the call's error slot).
// The plain decoder's NullTracer compiles every event away.
#define VANTLO_EVENT(tracer, event, ...)                                        \
  do {                                                                          \
    if constexpr (std::remove_reference_t<decltype(tracer)>::active) {          \
      if (!(tracer).template on<event>(__VA_ARGS__)) return false;              \
    }                                                                           \
  } while (0)

// The input of one call with what every reader needs beside it.
template <class Tracer>
struct Input {
  const uint8_t* data;
  uint64_t length;
  Tracer& tracer;
  errors::Error& err;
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
  bool fail(errors::ErrorKind k) noexcept {
    err.set(k);
    return false;
  }
  bool fail(errors::Error&) noexcept { return false; }
};

template <class Tracer>
bool read_varint(Input<Tracer>& in, uint64_t p, uint32_t level, uint64_t& value,
                 uint64_t& length) noexcept;

// Unsigned LEB128 at p: value and the number of bytes it takes (1 to 10).
// The one-byte case always inline: the walk's loops are large enough that
// the compiler would otherwise make the whole reader a call.
template <class Tracer>
[[gnu::always_inline]] inline bool decode_varint(Input<Tracer>& in, uint64_t p, uint32_t level,
                                                 uint64_t& value, uint64_t& length) noexcept {
  if constexpr (!Tracer::active) {
    if (p < in.length && in.data[p] < 0x80) [[likely]] {
      value = in.data[p];
      length = 1;
      return true;
    }
  }
  return read_varint(in, p, level, value, length);
}

template <class Tracer>
bool read_varint(Input<Tracer>& in, uint64_t p, uint32_t level, uint64_t& value,
                 uint64_t& length) noexcept {
  VANTLO_EVENT(in.tracer, Event::VarintStarted, level, p);
  uint64_t v = 0;
  uint64_t c = p;
  for (unsigned shift = 0;; shift += 7) {
    VANTLO_EVENT(in.tracer, Event::VarintByte, level, c);
    // The missing byte is at c: the start itself, or the input's end.
    if (c >= in.length) return in.fail(in.err.varint_end(c));
    uint8_t b = in.data[c++];
    // At shift 63 only the lowest bit of the group survives.
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      VANTLO_EVENT(in.tracer, Event::VarintParsed, level, v, c - p);
      value = v;
      length = c - p;
      return true;
    }
    if (shift > 56) return in.fail(in.err.varint_long(c));
  }
}

// The Int of a PositiveInt or NegativeInt tag whose varint is m: its 64
// bits as a signed number, negated for NegativeInt in two's complement
// (wrapping, so that the magnitude 2^63 reads as -2^63).
[[gnu::always_inline]] inline int64_t int_value(uint64_t m, bool negative) noexcept {
  return static_cast<int64_t>(negative ? 0 - m : m);
}

// The length of the unsigned LEB128 at p, for a walk that needs no value:
// with eight bytes at hand, the first without a continuation bit ends it.
// Anything else (a longer or damaged varint, the input's last bytes) takes
// the full reader, which fails as it always does.
template <class Tracer>
[[gnu::always_inline]] inline bool skip_varint(Input<Tracer>& in, uint64_t p, uint32_t level,
                                               uint64_t& length) noexcept {
  if constexpr (!Tracer::active) {
    if (in.length >= 8 && p <= in.length - 8) [[likely]] {
      uint64_t w;
      std::memcpy(&w, in.data + p, 8);
      if (uint64_t last = ~w & 0x8080808080808080ull) [[likely]] {
        length = static_cast<uint64_t>(__builtin_ctzll(last)) / 8 + 1;
        return true;
      }
    }
  }
  uint64_t value;
  return decode_varint(in, p, level, value, length);
}

// The 8-byte big-endian binary64 at p.
template <class Tracer>
[[gnu::always_inline]] inline bool decode_float(Input<Tracer>& in, uint64_t p, uint32_t level,
                                                double& x) noexcept {
  VANTLO_EVENT(in.tracer, Event::FloatBytesStarted, level, p);
  if (in.length - p < 8) return in.fail(in.err.too_short(errors::ErrorKind::FloatShort, 8, in.length - p, p));
  uint64_t bits;
  std::memcpy(&bits, in.data + p, 8);
  bits = __builtin_bswap64(bits);  // big-endian on the wire
  std::memcpy(&x, &bits, 8);
  VANTLO_EVENT(in.tracer, Event::FloatBytesParsed, level, Real{x});
  return true;
}

// The scaled integer of an OptimizedFloat tag at p: m / 10^places, signed by
// the tag's range.
template <class Tracer>
[[gnu::always_inline]] inline bool decode_optimized_float(Input<Tracer>& in, uint64_t p, uint8_t tag, uint32_t level, double& x,
                            uint64_t& length) noexcept {
  VANTLO_EVENT(in.tracer, Event::OptimizedFloatStarted, level, p);
  uint64_t m;
  if (!decode_varint(in, p, level, m, length)) return false;
  double md = static_cast<double>(m);
  bool negative = constants::kNegFloat.holds(tag);
  unsigned places = (negative ? constants::kNegFloat : constants::kPosFloat).number(tag);
  if (places == 0) {
    x = negative ? -md : md;
    if (negative) {
      VANTLO_EVENT(in.tracer, Event::NegativeWholeFloat, level, Real{x});
    } else {
      VANTLO_EVENT(in.tracer, Event::PositiveWholeFloat, level, m);
    }
    return true;
  }
  double q = md / constants::kPow10[places];
  if (negative) {
    VANTLO_EVENT(in.tracer, Event::NegativeFloat, level, Real{q});
  } else {
    VANTLO_EVENT(in.tracer, Event::PositiveFloat, level, Real{q});
  }
  x = negative ? -q : q;
  return true;
}

template <class Tracer>
bool check_long_text(Input<Tracer>& in, const uint8_t* p, uint64_t n, bool& ascii) noexcept;

// Validated UTF-8; on failure the error carries a copy of the bytes. Short
// ASCII, most keys and many values, settled inline.
template <class Tracer>
[[gnu::always_inline]] inline bool check_text(Input<Tracer>& in, const uint8_t* p, uint64_t n,
                                              bool& ascii) noexcept {
  if (n <= 16 && utils::short_ascii(p, n)) {
    ascii = true;
    return true;
  }
  return check_long_text(in, p, n, ascii);
}

template <class Tracer>
bool check_long_text(Input<Tracer>& in, const uint8_t* p, uint64_t n, bool& ascii) noexcept {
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

// A string payload after a String, CompressedString or OptimizedString tag
// at q: its text and the end of the payload. A compressed text is inflated
// into `inflated`, which the caller keeps for as long as the text is used.
// Inline in each walk's string reader, which does little else: as a call of
// its own it cost a small message's strings more than the call.
template <class Tracer>
[[gnu::always_inline]] inline bool decode_string(Input<Tracer>& in, uint64_t q, uint8_t tag,
                                                 uint32_t level, Text& text, bool& ascii,
                                                 uint64_t& end, utils::Buffer& inflated) noexcept {
  VANTLO_EVENT(in.tracer, Event::StringStarted, level, q);
  uint64_t size, start;
  if (tag == constants::byte(constants::Variant::String) ||
      tag == constants::byte(constants::Variant::CompressedString)) {
    VANTLO_EVENT(in.tracer, Event::StringSizeExpected, level, q);
    uint64_t n;
    if (!decode_varint(in, q, level, size, n)) return false;
    start = q + n;
    VANTLO_EVENT(in.tracer, Event::StringSize, level, size);
    if (in.length - start < size)
      return in.fail(in.err.too_short(errors::ErrorKind::StringLong, size, in.length - start, start));
  } else {
    size = constants::kShortString.number(tag);
    start = q;
    VANTLO_EVENT(in.tracer, Event::ShortStringSize, level, size);
    if (in.length - q < size) return in.fail(in.err.too_short(errors::ErrorKind::StringShort, size, in.length - q, q));
  }
  end = start + size;
  const uint8_t* bytes = in.data + start;
  if (tag == constants::byte(constants::Variant::CompressedString)) {
    VANTLO_EVENT(in.tracer, Event::Inflating, level);
    if (in.first_walk) {
      if (in.next_inflated >= in.first_walk->count()) [[unlikely]]
        return in.fail(errors::ErrorKind::NoMemory);  // the first walk kept none: cannot be
      utils::Arena::Text t = in.first_walk->text(in.next_inflated++);
      text = Text{t.data, t.size};
      return check_text(in, text.p, text.n, ascii);
    }
    errors::ErrorKind k = in.inflater.decompress(bytes, size, inflated);
    if (k != errors::ErrorKind::None) return in.fail(k);
    if (inflated.failed()) return in.fail(errors::ErrorKind::NoMemory);
    text = Text{inflated.data(), inflated.size()};
    return check_text(in, text.p, text.n, ascii);
  }
  text = Text{bytes, size};
  return check_text(in, bytes, size, ascii);
}

// A byte string payload after a Bytes tag at q.
template <class Tracer>
bool decode_bytes(Input<Tracer>& in, uint64_t q, uint32_t level, Text& bytes,
                  uint64_t& end) noexcept {
  VANTLO_EVENT(in.tracer, Event::BytesSizeExpected, level, q);
  uint64_t size, n;
  if (!decode_varint(in, q, level, size, n)) return false;
  uint64_t start = q + n;
  VANTLO_EVENT(in.tracer, Event::BytesSize, level, size);
  if (in.length - start < size)
    return in.fail(in.err.too_short(errors::ErrorKind::BytesShort, size, in.length - start, start));
  bytes = Text{in.data + start, size};
  end = start + size;
  return true;
}

}  // namespace dec
