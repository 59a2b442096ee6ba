// What the module takes from the interpreter once per process: the date-time
// C API, a few classes looked up by import, and interned attribute names.
#pragma once

#include "utils/ref.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace utils {

// Loaded by the module's execution step; never null after a successful import.
PyDateTime_CAPI* datetime_api() noexcept;
bool load_datetime_api() noexcept;

// Classes imported on first use; nullptr with an exception set on failure.
PyObject* zoneinfo_class() noexcept;
PyObject* zone_not_found_class() noexcept;
PyObject* sequence_class() noexcept;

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

// Interned attribute names, made on first use.
enum class Name { timestamp, key, utcoffset, add_note, strip, count };
PyObject* name(Name n) noexcept;

}  // namespace utils
