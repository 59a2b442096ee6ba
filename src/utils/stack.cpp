#include "utils/stack.hpp"

#include <pthread.h>

#include <algorithm>

namespace utils {

uintptr_t StackGuard::find_limit(uintptr_t here) noexcept {
  // Keep a reserve for what runs at the deepest point: Python callbacks,
  // allocation, the interpreter's own calls.
  constexpr uintptr_t kMaxReserve = 256 * 1024;
  constexpr uintptr_t kFallbackUse = 256 * 1024;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    auto low = reinterpret_cast<uintptr_t>(addr);
    if (rc == 0 && size && here > low && here - low <= size) {
      uintptr_t reserve = std::min<uintptr_t>(kMaxReserve, size / 4);
      return low + reserve;
    }
  }
  return here > kFallbackUse ? here - kFallbackUse : 1;
}

}  // namespace utils
