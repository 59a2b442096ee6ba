// Decimal text of numbers: decimal places of a float, and the report's
// shortest round-trip float form without exponent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// Places after the decimal point of the shortest round-trip decimal form of a
// finite, non-negative v written without exponent (3.0 -> 0, 0.25 -> 2).
unsigned dec_places(double v) noexcept;


// Room that any number written below may take.
inline constexpr size_t kMaxNumberText = 352;

// Write a number at out (which has kMaxNumberText bytes of room) and give the
// end. Floats take their shortest round-trip form in plain positional
// notation, without a fractional part when integral; "NaN", "inf", "-inf"
// and "-0" for the specials.
char* write_float(char* out, double v) noexcept;
char* write_uint(char* out, uint64_t v) noexcept;
char* write_int(char* out, int64_t v) noexcept;

}  // namespace utils
