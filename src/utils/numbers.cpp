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
  if (p < r.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, d.exponent);
  return d;
}

}  // namespace

unsigned dec_places(double v) noexcept {
  Digits d = shortest_digits(v);
  int places = d.count - 1 - d.exponent;
  return places > 0 ? static_cast<unsigned>(places) : 0;
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  Digits d = shortest_digits(v);
  if (d.negative) out += '-';
  int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(d.digits, static_cast<size_t>(d.count));
  } else if (point >= d.count) {
    out.append(d.digits, static_cast<size_t>(d.count));
    out.append(static_cast<size_t>(point - d.count), '0');
  } else {
    out.append(d.digits, static_cast<size_t>(point));
    out += '.';
    out.append(d.digits + point, static_cast<size_t>(d.count - point));
  }
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace utils
