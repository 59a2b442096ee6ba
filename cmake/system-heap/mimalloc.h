/* Used instead of mimalloc's header in the sanitizer build (see
   CMakeLists.txt): the mi_* calls of the module go to the system allocator,
   which AddressSanitizer replaces, so that every block has exact bounds and a
   one-byte overflow is reported where it happens. mimalloc's own ASan support
   only poisons blocks as a whole, rounded up to its size classes. Covers the
   part of the mimalloc API the module may use; anything else fails to
   compile here rather than silently bypassing the sanitizer. */
#ifndef VANTLO_SYSTEM_HEAP_MIMALLOC_H
#define VANTLO_SYSTEM_HEAP_MIMALLOC_H

#include <malloc.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define MI_MALLOC_VERSION 30403

static inline void* mi_malloc(size_t size) { return malloc(size); }
static inline void* mi_zalloc(size_t size) { return calloc(1, size); }
static inline void* mi_calloc(size_t count, size_t size) { return calloc(count, size); }
static inline void* mi_malloc_small(size_t size) { return malloc(size); }
static inline void* mi_zalloc_small(size_t size) { return calloc(1, size); }

static inline void* mi_mallocn(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return NULL;
  return malloc(count * size);
}

/* mimalloc keeps a (small) block for a new size of 0; the system allocator
   would free it and return NULL, which reads as a failure. */
static inline void* mi_realloc(void* p, size_t newsize) {
  return realloc(p, newsize ? newsize : 1);
}

static inline void* mi_reallocn(void* p, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return NULL;
  return mi_realloc(p, count * size);
}

static inline void mi_free(void* p) { free(p); }

static inline size_t mi_usable_size(const void* p) {
  return p ? malloc_usable_size((void*)p) : 0;
}

/* The system allocator has no such option. */
typedef enum mi_option_e { mi_option_allow_thp } mi_option_t;
static inline void mi_option_disable(mi_option_t option) { (void)option; }

/* Nothing is held back for reuse here that could be handed back sooner. */
static inline void mi_collect(bool force) { (void)force; }

static inline char* mi_strdup(const char* s) { return s ? strdup(s) : NULL; }
static inline char* mi_strndup(const char* s, size_t n) { return s ? strndup(s, n) : NULL; }

#endif
