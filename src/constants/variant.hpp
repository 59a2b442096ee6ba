// The one-byte tag that opens every encoded value, and its families: tags
// that carry a small number (a length, a count, decimal places, a value) in
// the byte itself. Writer and reader go through the functions below, never
// through arithmetic on bare numbers. Bytes 79, 80 and 91 to 255 are not
// tags: the decoder's dispatch reaches its unknown-tag case for exactly those.
//
// A new tag is a Variant here, and a row of kSingles or a Family in
// kFamilies, which the layout check below holds against every byte; the
// decoder's dispatch (dec/walk.hpp) is a switch over Variant that the build
// refuses while an enumerator has no case there.
#pragma once

#include <cstddef>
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
  OptimizedFloat = 20,  // 20..26: positive, decimal places in the tag
  DateTime = 27,
  DateTimeOffset = 28,
  DateTimeIana = 29,
  OptimizedNegFloat = 30,  // 30..36: negative, decimal places in the tag
  CachedString = 37,
  CachedFloat = 38,
  CachedInt = 39,
  CompressedString = 40,
  OptimizedString = 41,  // 41..55: byte length 1..15 in the tag
  OptimizedTuple = 56,   // 56..59: element count 2..5 in the tag
  OptimizedInt = 60,     // 60..78: one of kSmallInts
  OptimizedList = 81,    // 81..90: element count 1..10 in the tag
};

constexpr uint8_t byte(Variant v) { return static_cast<uint8_t>(v); }

// A family: `count` tags from `first`, standing for the numbers from `low`.
struct Family {
  Variant first;
  unsigned low;
  unsigned count;

  constexpr uint8_t first_tag() const { return byte(first); }
  constexpr uint8_t last_tag() const { return static_cast<uint8_t>(byte(first) + count - 1); }
  constexpr Variant last() const { return static_cast<Variant>(last_tag()); }
  constexpr unsigned high() const { return low + count - 1; }
  constexpr bool holds(uint8_t tag) const { return tag >= first_tag() && tag <= last_tag(); }
  // The tag of n (low <= n <= high) and the number a tag of the family means.
  constexpr uint8_t tag(unsigned n) const { return static_cast<uint8_t>(byte(first) + (n - low)); }
  constexpr unsigned number(uint8_t tag) const { return low + (tag - byte(first)); }
};

inline constexpr Family kPosFloat{Variant::OptimizedFloat, 0, 7};      // decimal places
inline constexpr Family kNegFloat{Variant::OptimizedNegFloat, 0, 7};   // decimal places
inline constexpr Family kShortString{Variant::OptimizedString, 1, 15};  // byte length
inline constexpr Family kShortTuple{Variant::OptimizedTuple, 2, 4};     // element count
inline constexpr Family kShortList{Variant::OptimizedList, 1, 10};      // element count
inline constexpr Family kSmallInt{Variant::OptimizedInt, 0, 19};        // index into kSmallInts

inline constexpr Family kFamilies[] = {kPosFloat,   kNegFloat, kShortString,
                                       kShortTuple, kSmallInt, kShortList};

// The tags that stand alone: one thing each, whatever number the payload
// carries.
inline constexpr Variant kSingles[] = {
    Variant::NoneValue,      Variant::BoolTrue,     Variant::BoolFalse,   Variant::FloatZero,
    Variant::EmptyString,    Variant::EmptyList,    Variant::EmptyTuple,  Variant::EmptySet,
    Variant::EmptyDict,      Variant::IntZero,      Variant::PositiveInt, Variant::NegativeInt,
    Variant::Float,          Variant::String,       Variant::List,        Variant::Tuple,
    Variant::Set,            Variant::Dict,         Variant::EmptyBytes,  Variant::Bytes,
    Variant::DateTime,       Variant::DateTimeOffset, Variant::DateTimeIana,
    Variant::CachedString,   Variant::CachedFloat,  Variant::CachedInt,   Variant::CompressedString,
};

// The integers that OptimizedInt tags stand for, in tag order from 60.
inline constexpr int64_t kSmallInts[19] = {1000, 1, 2,  3,  4,  5,  6,  7,  8,  9,
                                           10,   11, 12, 13, 15, 20, 24, 50, 100};

constexpr int64_t small_int_value(uint8_t tag) { return kSmallInts[kSmallInt.number(tag)]; }

// The tag-only form of an integer, or 0 when it has none.
constexpr uint8_t small_int_tag(int64_t v) {
  if (v < 1 || v > 1000) return 0;  // most integers, at once
  if (v <= 13) return kSmallInt.tag(static_cast<unsigned>(v));
  for (unsigned i = 14; i < kSmallInt.count; ++i)
    if (kSmallInts[i] == v) return kSmallInt.tag(i);
  return v == kSmallInts[0] ? kSmallInt.tag(0) : 0;
}

// Exact powers of ten for the scaled float forms, as binary64.
inline constexpr double kPow10[7] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};

// The layout, pinned: every byte below 91 but 79 and 80 is a tag of exactly
// one kind (a single or a family's member), and no byte from 91 on is.
namespace layout {
constexpr int kinds(unsigned b) {
  int n = 0;
  for (Variant v : kSingles) n += byte(v) == b ? 1 : 0;
  for (const Family& f : kFamilies) n += f.holds(static_cast<uint8_t>(b)) ? 1 : 0;
  return n;
}
constexpr bool pinned() {
  for (unsigned b = 0; b < 256; ++b) {
    bool tag = b < 91 && b != 79 && b != 80;
    if (kinds(b) != (tag ? 1 : 0)) return false;
  }
  return true;
}
}  // namespace layout
static_assert(layout::pinned(), "every tag byte a single or one family's member, no other byte");
static_assert(kPosFloat.last_tag() == 26 && kNegFloat.last_tag() == 36);
static_assert(kShortString.last_tag() == 55 && kShortTuple.last_tag() == 59);
static_assert(kSmallInt.last_tag() == 78 && kShortList.last_tag() == 90);
static_assert(small_int_tag(1000) == 60 && small_int_tag(13) == 73 && small_int_tag(100) == 78);
static_assert(small_int_tag(14) == 0 && small_int_tag(0) == 0 && small_int_tag(-1) == 0);
static_assert(small_int_value(60) == 1000 && small_int_value(74) == 15 && small_int_value(61) == 1);

}  // namespace constants
