/*
 * Turns numbers into decimal text. std::to_chars in scientific form gives the shortest round-trip
 * digits of a float, and shortest_digits splits them from their exponent. dec_places and
 * write_float then place the decimal point from those two values. Integers go straight through
 * std::to_chars.
 */
#include "utils/numbers.hpp"

#include <charconv>
#include <cmath>

namespace utils {

namespace {

// The shortest round-trip digits of a finite v and its decimal exponent:
// |v| = d1.d2...dn x 10^exponent.
struct Digits {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

Digits shortest_digits(double v) noexcept {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') d.digits[d.count++] = *p;
  // from_chars takes a leading '-' but not '+', so a '+' after the 'e' is skipped. For example,
  // "2.5e-01" gives the digits "25" and the exponent -1.
  if (p < r.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, d.exponent);
  return d;
}

}  // namespace

unsigned dec_places(double v) noexcept {
  Digits d = shortest_digits(v);
  // Digits after the point are the count minus the one before it, minus the exponent. For 0.25
  // ("2.5e-01") that is 2 - 1 - (-1) = 2, and for 300.0 ("3e+02") it is 1 - 1 - 2 < 0, so 0.
  int places = d.count - 1 - d.exponent;
  return places > 0 ? static_cast<unsigned>(places) : 0;
}

char* write_float(char* out, double v) noexcept {
  auto put = [&out](const char* s) {
    while (*s) *out++ = *s++;
    return out;
  };
  if (std::isnan(v)) return put("NaN");
  if (std::isinf(v)) return put(v < 0 ? "-inf" : "inf");
  Digits d = shortest_digits(v);
  if (d.negative) *out++ = '-';
  int point = d.exponent + 1;  // digits before the decimal point
  auto copy = [&out](const char* s, int n) {
    for (int i = 0; i < n; ++i) *out++ = s[i];
  };
  auto zeros = [&out](int n) {
    for (int i = 0; i < n; ++i) *out++ = '0';
  };
  // For 0.0025 ("2.5e-03") the point is -2, giving "0.", two zeros, then "25". For 1e20 the point
  // is 21, past the single digit, so 20 zeros follow it. For -0.0 the result is "-" then "0".
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    zeros(-point);
    copy(d.digits, d.count);
  } else if (point >= d.count) {
    copy(d.digits, d.count);
    zeros(point - d.count);
  } else {
    copy(d.digits, point);
    *out++ = '.';
    copy(d.digits + point, d.count - point);
  }
  return out;
}

char* write_uint(char* out, uint64_t v) noexcept {
  return std::to_chars(out, out + kMaxNumberText, v).ptr;
}

char* write_int(char* out, int64_t v) noexcept {
  return std::to_chars(out, out + kMaxNumberText, v).ptr;
}

}  // namespace utils
