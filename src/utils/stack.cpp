#include "utils/stack.hpp"

#include <pthread.h>

#include <algorithm>

namespace utils {
namespace {

struct Bounds {
  uintptr_t low = 0;
  uintptr_t size = 0;
};

// A thread's stack never moves, and asking for its bounds costs tens of
// microseconds on the main thread, so each thread asks once.
Bounds thread_bounds(uintptr_t here) noexcept {
  static thread_local Bounds cached;
  if (cached.size) return cached;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    auto low = reinterpret_cast<uintptr_t>(addr);
    if (rc == 0 && size && here > low && here - low <= size) cached = Bounds{low, size};
  }
  return cached;
}

}  // namespace

void StackGuard::init() noexcept {
  constexpr uintptr_t kMinReserve = 16 * 1024;
  constexpr uintptr_t kMaxReserve = 256 * 1024;
  uintptr_t here = frame();
  Bounds b = thread_bounds(here);
  if (!b.size) {
    // Bounds unknown: allow a modest depth below the current frame, and
    // Python callbacks only near it.
    limit_ = here > kMaxReserve ? here - kMaxReserve : 1;
    python_limit_ = here > kOwnFrames ? here - kOwnFrames : 1;
    return;
  }
  // Room for C work at the deepest point, keeping a quarter of the stack.
  limit_ = b.low + std::clamp<uintptr_t>(b.size / 4, kMinReserve, kMaxReserve);
  uintptr_t entry = std::max(entry_, here);
  uintptr_t at_entry = entry > b.low ? entry - b.low : 0;
  uintptr_t need = std::min(at_entry, kPythonStack);
  need = need > kOwnFrames ? need - kOwnFrames : 0;
  python_limit_ = std::max(b.low + need, limit_);
}

}  // namespace utils
