// Guards recursion over nested values against the real native stack left on
// the calling thread, whatever size that thread's stack was given.
#pragma once

#include <cstdint>

namespace utils {

// Nesting levels below this never look at the stack: shallow values pay
// nothing, and a few levels fit in any stack.
inline constexpr uint32_t kStackCheckFrom = 8;

class StackGuard {
 public:
  // True while there is room for more nesting.
  bool room() noexcept {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (!limit_) limit_ = thread_limit(here);
    return here > limit_;
  }

 private:
  // The lowest frame address this thread may reach, keeping a reserve for
  // what runs at the deepest point (Python callbacks, allocation).
  static uintptr_t thread_limit(uintptr_t here) noexcept;
  uintptr_t limit_ = 0;
};

}  // namespace utils
