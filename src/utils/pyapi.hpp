// What the module takes from the interpreter, in one place: the date-time C
// API and interned attribute names, loaded once by the module's execution
// step, and a few classes imported on first use. Also the checks on pending
// exceptions and signals that every long operation shares.
#pragma once

#include "utils/ref.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace utils {

// Loads the date-time C API and the names; false with an exception set.
bool load_interpreter_objects() noexcept;

// Never null after a successful load.
PyDateTime_CAPI* datetime_api() noexcept;

enum class Name { timestamp, key, utcoffset, add_note, strip, write, flush, count };
PyObject* name(Name n) noexcept;

// Classes imported on first use (zoneinfo is imported only by streams that
// need it); nullptr with an exception set on failure.
enum class Class { ZoneInfo, ZoneInfoNotFoundError, Sequence, TextIOBase, count };
PyObject* imported(Class c) noexcept;

// True when the pending exception must reach the caller whatever the
// operation would otherwise make of a failure: anything that is not an
// Exception (KeyboardInterrupt, SystemExit) and MemoryError.
bool fatal_pending() noexcept;

// Counts steps of long work and runs the interpreter's signal handlers every
// kInterval steps, so that Ctrl-C ends a long call. False when a handler
// raised; the exception is pending.
class SignalCheck {
 public:
  static constexpr unsigned kInterval = 1u << 16;
  bool tick() noexcept {
    if (--left_) [[likely]]
      return true;
    left_ = kInterval;
    return PyErr_CheckSignals() == 0;
  }

 private:
  unsigned left_ = kInterval;
};

}  // namespace utils
