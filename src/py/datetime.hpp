// Date-time arithmetic done in C where Python's own methods would cost a
// call each: the timestamp of an aware date-time, and the date-time of a
// timestamp in a zone. Both give exactly what the methods give; outside the
// range where that is proven they say so and the caller asks Python.
#pragma once

#include <cstdint>

#include "py/pyapi.hpp"

namespace py {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

constexpr Civil civil_from_days(int64_t z) noexcept {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(1, 1, 1) == -719162);
static_assert(civil_from_days(-719162).year == 1 && civil_from_days(2932896).year == 9999);

// Whether ts lies from 0001-01-02 to 9999-12-31 (UTC): any zone's offset
// keeps the date-time it denotes within the years 1 to 9999, so that
// fromtimestamp gives one in every zone. NaN is outside.
inline bool safe_timestamp(double ts) noexcept {
  constexpr double kFirst = -62135596800.0 + 86400.0;
  constexpr double kLast = 253402300800.0 - 86400.0;
  return ts > kFirst && ts < kLast;
}

// The whole seconds of a datetime.timedelta (or a subclass): its days and
// seconds; its microseconds are left out.
inline int64_t delta_seconds(PyObject* delta) noexcept {
  return static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * 86400 +
         PyDateTime_DELTA_GET_SECONDS(delta);
}

// What datetime.timestamp() gives for v, whose zone tz is exactly a
// zoneinfo.ZoneInfo or a datetime.timezone: its fields less the zone's
// offset for it, in microseconds, divided by 10^6. offset receives the
// zone's utcoffset(v). exact is set when ts holds the result; left false
// when utcoffset gave no timedelta or the microseconds do not fit a double
// exactly (the caller then asks the method). False, with an exception set,
// only when utcoffset failed.
bool zoned_timestamp(Interp& interp, PyObject* v, PyObject* tz, double& ts, Ref& offset,
                     bool& exact) noexcept;

// Whether tz's class is one whose utcoffset is the interpreter's own C code
// and whose timestamp arithmetic is therefore known: exactly
// zoneinfo.ZoneInfo (if zoneinfo is loaded at all) or datetime.timezone.
bool known_zone(Interp& interp, PyObject* tz) noexcept;

// datetime.datetime.fromtimestamp(ts, tz) itself, called through the C API;
// tz a zone or None.
PyObject* call_fromtimestamp(Interp& interp, double ts, PyObject* tz) noexcept;

// datetime.datetime.fromtimestamp(ts, tz) for a zone tz: the UTC fields
// computed here, then tz.fromutc. Asks the method itself outside the safe
// range, so that its errors stay its own.
PyObject* from_timestamp(Interp& interp, double ts, PyObject* tz) noexcept;

// The same for tz a datetime.timezone of `offset` seconds, whose fromutc only
// adds the offset (fold 0): the local fields are computed here and the
// date-time is made once.
PyObject* from_timestamp_at_offset(Interp& interp, double ts, PyObject* tz, int offset) noexcept;

}  // namespace py
