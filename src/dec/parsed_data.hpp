// One decoded value. A decoded stream is kept as a tape: nodes in stream
// order, each container followed by its elements (a dict by key, value,
// key, value...), a DateTimeIana by the String of its zone key. The tape
// owns nothing but itself: texts and bytes point into the input or into the
// call's arena, both of which outlive it.
#pragma once

#include <cstdint>

#include "utils/memory.hpp"

namespace dec {

enum class Kind : uint8_t {
  None,
  True,
  False,
  EmptyBytes,
  Bytes,
  Int,
  Float,
  String,
  DateTime,
  DateTimeOffset,
  DateTimeIana,
  List,
  Tuple,
  Set,
  Dict,
};

// 16 bytes: the kind, two string flags and a 47-bit count share one word.
// Counts and lengths that reach a converted tape never exceed the input's
// length; a date-time offset is kept whole up to 2^46 seconds either way,
// and clamped beyond, where no zone accepts it anyway.
class ParsedData {
 public:
  Kind kind() const noexcept { return static_cast<Kind>(head_ & 0xFF); }
  bool ascii() const noexcept { return (head_ >> 8) & 1; }  // String: all bytes below 0x80
  // String, Int, Float: 1 + the index of the cache entry it is or took, or 0.
  unsigned slot() const noexcept { return (head_ >> 9) & 0xFF; }
  // Bytes, String: byte length; List, Tuple, Set: elements; Dict: pairs;
  // DateTimeOffset: the offset in seconds (offset_bits).
  uint64_t n() const noexcept { return head_ >> 17; }

  // An offset in the 47 bits of n(), and back.
  static constexpr int64_t kOffsetBound = (int64_t{1} << 46) - 1;
  static uint64_t offset_bits(int64_t seconds) noexcept {
    seconds = seconds < -kOffsetBound ? -kOffsetBound : seconds > kOffsetBound ? kOffsetBound : seconds;
    return static_cast<uint64_t>(seconds) & ((uint64_t{1} << 47) - 1);
  }
  int64_t offset() const noexcept {
    return static_cast<int64_t>(head_) >> 17;  // arithmetic: the sign comes back
  }

  union {
    const uint8_t* data;  // Bytes, String
    int64_t i;            // Int
    double f;             // Float; the timestamp of the date-times
  };

  // A None node, for a step to overwrite with what it reads.
  ParsedData() noexcept : ParsedData(Kind::None, false, 0, 0) {}

  static ParsedData scalar(Kind k) noexcept { return ParsedData(k, 0, 0, 0); }
  static ParsedData integer(int64_t v, unsigned slot = 0) noexcept {
    ParsedData d(Kind::Int, 0, slot, 0);
    d.i = v;
    return d;
  }
  static ParsedData real(double v, Kind k = Kind::Float, uint64_t n = 0,
                         unsigned slot = 0) noexcept {
    ParsedData d(k, 0, slot, n);
    d.f = v;
    return d;
  }
  static ParsedData text(Kind k, const uint8_t* p, uint64_t n, bool ascii, unsigned slot) noexcept {
    ParsedData d(k, ascii, slot, n);
    d.data = p;
    return d;
  }
  static ParsedData container(Kind k, uint64_t count) noexcept { return ParsedData(k, 0, 0, count); }

 private:
  ParsedData(Kind k, bool ascii, unsigned slot, uint64_t n) noexcept
      : data(nullptr),
        head_(static_cast<uint64_t>(k) | static_cast<uint64_t>(ascii) << 8 |
              static_cast<uint64_t>(slot & 0xFF) << 9 | n << 17) {}

  uint64_t head_;
};
static_assert(sizeof(ParsedData) == 16);

using Tape = utils::Vec<ParsedData>;

}  // namespace dec
