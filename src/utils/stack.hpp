// Guards recursion over nested values against the real native stack left on
// the calling thread, whatever size that thread's stack was given.
#pragma once

#include <cstdint>

namespace utils {

// Nesting levels below this never look at the stack: shallow data pays one
// comparison per value.
inline constexpr uint32_t kStackCheckFrom = 128;

class StackGuard {
 public:
  // True while there is room for more nesting.
  bool room() noexcept {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (!limit_) limit_ = find_limit(here);
    return here > limit_;
  }

 private:
  static uintptr_t find_limit(uintptr_t here) noexcept;
  uintptr_t limit_ = 0;
};

}  // namespace utils
