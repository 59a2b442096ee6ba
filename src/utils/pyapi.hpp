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
PyObject* sequence_class() noexcept;

// Interned attribute names, made on first use.
enum class Name { timestamp, key, utcoffset, add_note, strip, count };
PyObject* name(Name n) noexcept;

}  // namespace utils
