// The one-byte tag that opens every encoded value. Bytes 79, 80 and 91 to
// 255 are not tags: the decoder's dispatch reaches its unknown-tag case for
// exactly those.
#pragma once

#include <cstdint>

namespace constants {

enum class Variant : uint8_t {
  NoneValue = 0,
  BoolTrue = 1,
  BoolFalse = 2,
  FloatZero = 3,
  EmptyString = 4,
  EmptyList = 5,
  EmptyTuple = 6,
  EmptySet = 7,
  EmptyDict = 8,
  IntZero = 9,
  PositiveInt = 10,
  NegativeInt = 11,
  Float = 12,
  String = 13,
  List = 14,
  Tuple = 15,
  Set = 16,
  Dict = 17,
  EmptyBytes = 18,
  Bytes = 19,
  OptimizedFloat = 20,  // 20..26 positive, 30..36 negative: decimal places in the tag
  DateTime = 27,
  DateTimeOffset = 28,
  DateTimeIana = 29,
  OptimizedNegFloat = 30,
  CachedString = 37,
  CachedFloat = 38,
  CachedInt = 39,
  CompressedString = 40,
  OptimizedString = 41,  // 41..55: byte length in the tag
  OptimizedTuple = 56,   // 56..59: element count in the tag
  OptimizedInt = 60,     // 60..78: the value in the tag
  OptimizedList = 81,    // 81..90: element count in the tag
};

constexpr uint8_t byte(Variant v) { return static_cast<uint8_t>(v); }

// Family ranges.
constexpr uint8_t kPosFloatFirst = 20, kPosFloatLast = 26;
constexpr uint8_t kNegFloatFirst = 30, kNegFloatLast = 36;
constexpr uint8_t kShortStringFirst = 41, kShortStringLast = 55;
constexpr uint8_t kShortTupleFirst = 56, kShortTupleLast = 59;
constexpr uint8_t kSmallIntFirst = 60, kSmallIntLast = 78;
constexpr uint8_t kShortListFirst = 81, kShortListLast = 90;
constexpr unsigned kMaxShortString = 15;
constexpr unsigned kMaxShortList = 10;

// Values of the OptimizedInt tags 74..78; tag 60 is 1000, 61..73 are 1..13.
inline constexpr int64_t kSmallIntExtra[5] = {15, 20, 24, 50, 100};

// The tag-only form of an integer, or 0 when it has none.
constexpr uint8_t optimized_int_tag(int64_t v) {
  if (v >= 1 && v <= 13) return static_cast<uint8_t>(60 + v);
  switch (v) {
    case 15: return 74;
    case 20: return 75;
    case 24: return 76;
    case 50: return 77;
    case 100: return 78;
    case 1000: return 60;
    default: return 0;
  }
}

// Exact powers of ten for the scaled float forms, as binary64.
inline constexpr double kPow10[7] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};

}  // namespace constants
