// Decimal text of numbers: decimal places of a float, and the report's
// shortest round-trip float form without exponent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace utils {

// Places after the decimal point of the shortest round-trip decimal form of a
// finite, non-negative v written without exponent (3.0 -> 0, 0.25 -> 2).
unsigned dec_places(double v) noexcept;


// Appends v in its shortest round-trip form, plain positional notation, no
// fractional part when integral; "NaN", "inf", "-inf", "-0" for the specials.
void append_float(std::string& out, double v);
void append_uint(std::string& out, uint64_t v);
void append_int(std::string& out, int64_t v);

}  // namespace utils
