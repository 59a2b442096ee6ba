// Guards recursion over nested values against the real native stack left on
// the calling thread, whatever size that thread's stack was given.
#pragma once

#include <cstdint>

namespace utils {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif
#else
inline constexpr bool kInstrumented = false;
#endif

// Nesting levels below this never look at the stack: shallow values pay
// nothing, and a few levels fit in any stack.
inline constexpr uint32_t kStackCheckFrom = 8;

// Made where a call starts, so that it knows the stack the caller had.
class StackGuard {
 public:
  StackGuard() noexcept : entry_(frame()) {}

  // True while there is room for more nesting of the module's own code (C
  // work at the deepest point: allocation, CPython's C constructors).
  bool room() noexcept {
    if (!limit_) [[unlikely]]
      init();
    return frame() > limit_;
  }

  // True while Python code called from here would get at least the stack it
  // would have had if the caller had called it directly: the stack left at
  // entry, up to kPythonStack, less kOwnFrames of this module's frames.
  // `extra` keeps that much more for the frames between here and the call.
  bool room_for_python(uintptr_t extra = 0) noexcept {
    if (!limit_) [[unlikely]]
      init();
    return frame() >= python_limit_ + extra;
  }

  // CPython's own C-recursion guard (a deeply nested list's repr, say)
  // needs up to this much: it crashes a 192 KiB thread and stops cleanly
  // with RecursionError in a 256 KiB one. Python code that is safe to call
  // directly in any thread is therefore safe with this much left.
  static constexpr uintptr_t kPythonStack = 256 * 1024;
  // What the module's own frames may take between the caller and a Python
  // callback: about 60 levels of nesting. AddressSanitizer's redzones make
  // each frame several times larger, so an instrumented build allows more.
  static constexpr uintptr_t kOwnFrames = (kInstrumented ? 48 : 8) * 1024;

 private:
  static uintptr_t frame() noexcept {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  }
  void init() noexcept;

  uintptr_t entry_;
  uintptr_t limit_ = 0;
  uintptr_t python_limit_ = 0;
};

}  // namespace utils
