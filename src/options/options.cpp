#include "options/options.hpp"

namespace options {

void Options::admit_int(int64_t v) noexcept {
  if (!int_eligible(v)) return;
  if (!int_cache_.insert(spread(static_cast<uint64_t>(v)), v)) oom_ = true;
}

void Options::admit_float(double v) noexcept {
  if (!float_eligible(v)) return;
  if (!float_cache_.insert(spread(SafeFloat{v}.hash()), SafeFloat{v})) oom_ = true;
}

void Options::admit_string(const uint8_t* p, size_t n, uint64_t hash, PyObject* origin) noexcept {
  if (!string_eligible(n)) return;
  if (!string_cache_.insert(hash, CachedString{p, n, origin})) {
    oom_ = true;
    return;
  }
  Py_INCREF(origin);
}

Options::~Options() {
  string_cache_.each([](const CachedString& s) { Py_DECREF(s.origin); });
}

}  // namespace options
