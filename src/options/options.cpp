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
  size_t offset = pool_.size();
  pool_.append(p, n);
  if (pool_.failed()) return;
  PooledString key{static_cast<uint32_t>(offset), static_cast<uint32_t>(n), origin};
  if (!string_cache_.insert(hash, key)) {
    oom_ = true;
    return;
  }
  Py_INCREF(origin);
  origins_[string_cache_.size() - 1] = origin;
}

Options::~Options() {
  for (unsigned i = 0; i < string_cache_.size(); ++i) Py_DECREF(origins_[i]);
}

}  // namespace options

