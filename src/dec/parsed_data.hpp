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

struct ParsedData {
  Kind kind;
  uint8_t ascii;  // String: every byte below 0x80
  uint8_t slot;   // String: 1 + its index in the string cache, or 0
  // Bytes, String: byte length; List, Tuple, Set: elements; Dict: pairs;
  // DateTimeOffset: the offset in seconds (two's complement).
  uint64_t n;
  union {
    const uint8_t* data;  // Bytes, String
    int64_t i;            // Int
    double f;             // Float; the timestamp of the date-times
  };

  static ParsedData scalar(Kind k) noexcept { return ParsedData{k, 0, 0, 0, {nullptr}}; }
  static ParsedData integer(int64_t v) noexcept {
    ParsedData d = scalar(Kind::Int);
    d.i = v;
    return d;
  }
  static ParsedData real(double v, Kind k = Kind::Float) noexcept {
    ParsedData d = scalar(k);
    d.f = v;
    return d;
  }
  static ParsedData text(Kind k, const uint8_t* p, uint64_t n, bool ascii, unsigned slot) noexcept {
    ParsedData d{k, static_cast<uint8_t>(ascii), static_cast<uint8_t>(slot), n, {p}};
    return d;
  }
  static ParsedData container(Kind k, uint64_t count) noexcept {
    ParsedData d = scalar(k);
    d.n = count;
    return d;
  }
};

using Tape = utils::Vec<ParsedData>;

}  // namespace dec
