#include "utils/stack.hpp"

#include <pthread.h>

#include <algorithm>

namespace utils {

uintptr_t StackGuard::thread_limit(uintptr_t here) noexcept {
  // A thread's stack never moves, and asking for its bounds costs tens of
  // microseconds on the main thread, so each thread asks once.
  static thread_local uintptr_t cached = 0;
  if (cached) return cached;
  constexpr uintptr_t kMinReserve = 16 * 1024;
  constexpr uintptr_t kMaxReserve = 256 * 1024;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    auto low = reinterpret_cast<uintptr_t>(addr);
    if (rc == 0 && size && here > low && here - low <= size) {
      uintptr_t reserve = std::clamp<uintptr_t>(size / 4, kMinReserve, kMaxReserve);
      cached = low + reserve;
      return cached;
    }
  }
  // Bounds unknown: allow a modest depth below the current frame.
  return here > kMaxReserve ? here - kMaxReserve : 1;
}

}  // namespace utils
