// What the module takes from the interpreter, in one place: the date-time C
// API, interned attribute names and a few classes imported on first use.
// Also the checks on pending exceptions and signals that every long
// operation shares.
#pragma once

#include <type_traits>

#include "py/internals.hpp"
#include "py/keys.hpp"
#include "py/ref.hpp"
#include "utils/zlib.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace py {

enum class Name { timestamp, key, utcoffset, fromutc, write, flush, count };

enum class Class { ZoneInfo, ZoneInfoNotFoundError, Sequence, TextIOBase, count };

// The objects of one interpreter, kept in the state of the module object
// that interpreter imported. Objects of one interpreter are never used by
// another: its classes run their code with its modules, and its objects go
// when it goes. Each function reads the state from the module it is bound
// to and hands it to the operations that need it: a load, where a lookup by
// interpreter would cost a thread-local read or a dict on every call.
//
// The interpreter allocates the state zeroed, which is the empty state; the
// type is trivial so that those bytes are the object.
class Interp {
 public:
  // The state of the module object that functions receive as self.
  static Interp& of(PyObject* module) noexcept {
    return *static_cast<Interp*>(module_state(module));
  }

  // Loads the date-time C API and the names; false with an exception set.
  bool load() noexcept;
  // The module's hooks: for the collector, and when the module is freed.
  int traverse(visitproc visit, void* arg) noexcept;
  void clear() noexcept;

  // Never null after a successful load.
  PyDateTime_CAPI* datetime() const noexcept { return datetime_; }
  PyObject* name(Name n) const noexcept { return names_[static_cast<int>(n)]; }

  // Classes imported on first use (zoneinfo is imported only by streams
  // that need it); nullptr with an exception set on failure.
  PyObject* imported(Class c) noexcept;
  // The class if its module is loaded already, else nullptr (nothing is
  // imported, no exception is set).
  PyObject* loaded(Class c) noexcept;

  // Dict keys that unpack reuses from one call to the next.
  KeyCache& keys() noexcept { return keys_; }
  // zlib-ng's states, likewise.
  utils::ZlibStates& zlib() noexcept { return zlib_; }

  // The ints that small messages are full of (counts, flags, list items),
  // made once: the int v for kSmallIntLow <= v <= kSmallIntHigh, borrowed.
  static constexpr int64_t kSmallIntLow = -5;
  static constexpr int64_t kSmallIntHigh = 256;
  // One comparison, in unsigned arithmetic: v - kSmallIntLow overflows
  // for v near the top of the range.
  static bool is_small_int(int64_t v) noexcept {
    return static_cast<uint64_t>(v) - static_cast<uint64_t>(kSmallIntLow) <=
           static_cast<uint64_t>(kSmallIntHigh - kSmallIntLow);
  }
  PyObject* small_int(int64_t v) const noexcept { return small_ints_[v - kSmallIntLow]; }

 private:
  PyObject* capsule_;  // owns what datetime_ points to
  PyDateTime_CAPI* datetime_;
  PyObject* names_[static_cast<int>(Name::count)];
  PyObject* classes_[static_cast<int>(Class::count)];
  KeyCache keys_;
  utils::ZlibStates zlib_;
  PyObject* small_ints_[kSmallIntHigh - kSmallIntLow + 1];
};
static_assert(std::is_trivial_v<Interp> && std::is_standard_layout_v<Interp>);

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
  bool tick() noexcept { return !due() || PyErr_CheckSignals() == 0; }
  // Whether this step is the one to check at.
  bool due() noexcept {
    if (--left_) [[likely]]
      return false;
    left_ = kInterval;
    return true;
  }

 private:
  unsigned left_ = kInterval;
};

}  // namespace py
