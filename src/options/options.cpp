#include "options/options.hpp"

namespace options {

uint64_t hash_bytes(const uint8_t* p, size_t n) noexcept {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ mix(w)) * 0x100000001b3ull;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ mix(w ^ (static_cast<uint64_t>(n) << 59))) * 0x100000001b3ull;
  }
  return mix(h);
}

void Options::admit_int(int64_t v) noexcept {
  if (!int_eligible(v)) return;
  if (find_int(v) >= 0) return;
  if (!int_cache_.insert(mix(static_cast<uint64_t>(v)), v)) oom_ = true;
}

void Options::admit_float(double v) noexcept {
  if (!float_eligible(v)) return;
  if (find_float(v) >= 0) return;
  if (!float_cache_.insert(mix(SafeFloat{v}.hash()), SafeFloat{v})) oom_ = true;
}

void Options::admit_string(const uint8_t* p, size_t n) noexcept {
  if (!string_eligible(n)) return;
  if (find_string(p, n) >= 0) return;
  size_t offset = pool_.size();
  pool_.append(p, n);
  if (pool_.failed()) return;
  PooledString key{static_cast<uint32_t>(offset), static_cast<uint32_t>(n)};
  if (!string_cache_.insert(hash_bytes(p, n), key)) oom_ = true;
}

}  // namespace options

