#include "py/datetime.hpp"

#include <cmath>

namespace py {
namespace {

// The interpreter's rounding of a float to the nearest integer, halves to
// even.
double round_half_even(double x) noexcept {
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

// The date-time of `secs` seconds and `micro` microseconds after the epoch,
// in fields as they are, with zone tz attached.
PyObject* datetime_at(Interp& interp, int64_t secs, int micro, PyObject* tz) noexcept {
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rest = secs - days * 86400;
  Civil c = civil_from_days(days);
  PyDateTime_CAPI* api = interp.datetime();
  return api->DateTime_FromDateAndTime(
      static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day),
      static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
      micro, tz, api->DateTimeType);
}

// The split of fromtimestamp: whole seconds and microseconds, the
// microseconds rounded half to even.
void split(double ts, int64_t& secs, int& micro) noexcept {
  double whole;
  double frac = std::modf(ts, &whole);
  frac = round_half_even(frac * 1e6);
  if (frac >= 1e6) {
    frac -= 1e6;
    whole += 1.0;
  } else if (frac < 0) {
    frac += 1e6;
    whole -= 1.0;
  }
  secs = static_cast<int64_t>(whole);
  micro = static_cast<int>(frac);
}

}  // namespace

PyObject* call_fromtimestamp(Interp& interp, double ts, PyObject* tz) noexcept {
  PyDateTime_CAPI* api = interp.datetime();
  Ref stamp(PyFloat_FromDouble(ts));
  if (!stamp) return nullptr;
  Ref args(PyTuple_Pack(2, stamp.get(), tz));
  if (!args) return nullptr;
  return api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(),
                                     nullptr);
}

bool known_zone(Interp& interp, PyObject* tz) noexcept {
  PyTypeObject* t = Py_TYPE(tz);
  if (t == Py_TYPE(interp.datetime()->TimeZone_UTC)) return true;
  PyObject* zi = interp.loaded(Class::ZoneInfo);
  return zi && t == reinterpret_cast<PyTypeObject*>(zi);
}

bool zoned_timestamp(Interp& interp, PyObject* v, PyObject* tz, double& ts, Ref& offset,
                     bool& exact) noexcept {
  exact = false;
  offset.reset(PyObject_CallMethodOneArg(tz, interp.name(Name::utcoffset), v));
  if (!offset) return false;
  if (!PyObject_TypeCheck(offset.get(), interp.datetime()->DeltaType)) return true;  // the method will say what is wrong
  int64_t days = days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v),
                                 PyDateTime_GET_DAY(v));
  int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(v) * 3600 +
                    PyDateTime_DATE_GET_MINUTE(v) * 60 + PyDateTime_DATE_GET_SECOND(v);
  int64_t off = delta_seconds(offset.get());
  int64_t us = (seconds - off) * 1000000 + PyDateTime_DATE_GET_MICROSECOND(v) -
               PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  // timestamp() divides the exact microseconds by 10^6, correctly rounded;
  // so does this while they convert to a double exactly.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (us <= -kExact || us >= kExact) return true;
  ts = static_cast<double>(us) / 1e6;
  exact = true;
  return true;
}

PyObject* from_timestamp(Interp& interp, double ts, PyObject* tz) noexcept {
  if (!safe_timestamp(ts)) return call_fromtimestamp(interp, ts, tz);
  int64_t secs;
  int micro;
  split(ts, secs, micro);
  Ref utc(datetime_at(interp, secs, micro, tz));
  if (!utc) return nullptr;
  return PyObject_CallMethodOneArg(tz, interp.name(Name::fromutc), utc.get());
}

PyObject* from_timestamp_at_offset(Interp& interp, double ts, PyObject* tz, int offset) noexcept {
  if (!safe_timestamp(ts)) return call_fromtimestamp(interp, ts, tz);
  int64_t secs;
  int micro;
  split(ts, secs, micro);
  return datetime_at(interp, secs + offset, micro, tz);
}

}  // namespace py
