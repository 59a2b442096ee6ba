// Heap memory of the module: everything goes through mimalloc, never through
// the interpreter's allocator and never replacing it.
#pragma once

#include <mimalloc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace utils {

// Copies and comparisons of at most 16 bytes, inline: a library call costs
// more than the work for the short strings and keys that dominate streams.
// Reads stay within [src, src + n).
inline void copy_small(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Copies of 17 to 64 bytes, inline: the strings of records (IDs, titles,
// URLs) are mostly that long, where a library call costs more than the copy.
// Two to four 16-byte moves that overlap; reads stay within [src, src + n).
inline void copy_medium(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  auto move16 = [](uint8_t* d, const uint8_t* s) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + 8, &b, 8);
  };
  move16(dst, src);
  move16(dst + n - 16, src + n - 16);
  if (n > 32) {
    move16(dst + 16, src + 16);
    move16(dst + n - 32, src + n - 32);
  }
}
inline constexpr size_t kMediumCopy = 64;

// Clears n bytes, a multiple of 16, with plain 16-byte stores. GCC makes a
// memset of a hundred bytes or so a rep stos, whose start-up costs more than
// the stores themselves on tables that every small message sets up.
template <size_t n>
inline void clear_fixed(void* p) noexcept {
  static_assert(n % 16 == 0);
  typedef uint64_t Pair __attribute__((vector_size(16)));
  const Pair zero = {0, 0};
  auto* d = static_cast<uint8_t*>(p);
#pragma GCC unroll 16
  for (size_t i = 0; i < n; i += 16) std::memcpy(d + i, &zero, 16);
}

// The first min(n, 8) bytes at p as the low bytes of a word, the rest zero;
// reads stay within [p, p + n).
inline uint64_t load_up_to_8(const uint8_t* p, size_t n) noexcept {
  uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = lo | static_cast<uint64_t>(hi) << ((n - 4) * 8);
  } else {
    for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (i * 8);
  }
  return w;
}

// Reads stay within [a, a + n) and [b, b + n): short lengths by overlapping
// words, up to 64 bytes a word at a time.
inline bool equal_bytes(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  auto word = [](const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n >= 8) {
    if (n > 64) return std::memcmp(a, b, n) == 0;
    uint64_t diff = word(a + n - 8) ^ word(b + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) diff |= word(a + i) ^ word(b + i);
    return diff == 0;
  }
  if (n >= 4) {
    uint32_t x1, y1, x2, y2;
    std::memcpy(&x1, a, 4);
    std::memcpy(&y1, b, 4);
    std::memcpy(&x2, a + n - 4, 4);
    std::memcpy(&y2, b + n - 4, 4);
    return ((x1 ^ y1) | (x2 ^ y2)) == 0;
  }
  if (n == 0) return true;
  // One to three bytes: the first, the middle and the last cover them.
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// Growable array of trivially copyable values. An allocation failure is
// sticky: later appends are dropped and failed() tells the owner, who reports
// MemoryError once instead of checking every append.
template <class T>
class Vec {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Vec() noexcept = default;
  explicit Vec(size_t cap) { reserve(cap); }
  // Starts in `first`, room for `cap` elements that the caller owns and
  // that outlives the vector (an array on its stack), so that a short use
  // allocates nothing; outgrown, the elements move to the heap.
  Vec(T* first, size_t cap) noexcept : data_(first), cap_(cap), first_(first) {}
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;
  Vec(Vec&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        first_(std::exchange(o.first_, nullptr)),
        failed_(std::exchange(o.failed_, false)) {}
  Vec& operator=(Vec&& o) noexcept {
    if (this != &o) {
      free_heap();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      first_ = std::exchange(o.first_, nullptr);
      failed_ = std::exchange(o.failed_, false);
    }
    return *this;
  }
  ~Vec() { free_heap(); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  bool failed() const noexcept { return failed_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }

  bool reserve(size_t cap) noexcept {
    if (cap <= cap_) return true;
    if (cap > SIZE_MAX / sizeof(T)) return fail();
    T* p;
    if (on_first()) {
      p = static_cast<T*>(mi_malloc(cap * sizeof(T)));
      if (p && size_) std::memcpy(p, data_, size_ * sizeof(T));
    } else {
      p = static_cast<T*>(mi_realloc(data_, cap * sizeof(T)));
    }
    if (!p) return fail();
    data_ = p;
    cap_ = cap;
    return true;
  }

  // False when the value could not be stored (memory ran out, now or
  // before).
  bool push(const T& v) noexcept {
    if (size_ == cap_ && !grow(size_ + 1)) [[unlikely]]
      return false;
    data_[size_++] = v;
    return true;
  }

  bool append(const T* p, size_t n) noexcept {
    if (n == 0) return !failed_;
    if (n > cap_ - size_ && !grow(size_ + n)) [[unlikely]]
      return false;
    std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
    return true;
  }

  // Room for n more elements, or nullptr after a failed allocation; the caller
  // fills some of them and commits how many it used.
  T* room(size_t n) noexcept {
    if (n > cap_ - size_ && !grow(size_ + n)) [[unlikely]]
      return nullptr;
    return data_ + size_;
  }
  void commit(size_t n) noexcept { size_ += n; }

  void truncate(size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  void clear() noexcept { size_ = 0; }
  // Empties it and gives its storage back.
  void reset() noexcept {
    free_heap();
    data_ = nullptr;
    size_ = cap_ = 0;
  }

  // Hands the storage over to the caller, who frees it with mi_free; a
  // vector still in its first block moves to the heap for that (nullptr if
  // memory ran out).
  T* release() noexcept {
    if (on_first() && !reserve(cap_ + 1)) return nullptr;
    cap_ = size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  bool on_first() const noexcept { return first_ && data_ == first_; }
  void free_heap() noexcept {
    if (data_ && !on_first()) mi_free(data_);  // most scratch vectors of a call stay empty
  }
  bool fail() noexcept {
    failed_ = true;
    return false;
  }
  bool grow(size_t need) noexcept {
    if (failed_ || need < size_) return fail();
    size_t cap = cap_ ? cap_ : 16;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) return fail();
      cap *= 2;
    }
    return reserve(cap);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  T* first_ = nullptr;  // the caller's block it started in, if any
  bool failed_ = false;
};

using Buffer = Vec<uint8_t>;

// Bytes kept on the heap, owned; made empty, it is one null pointer, so that
// an owner made on every call (an error) costs nothing until it holds any.
class HeapBytes {
 public:
  HeapBytes() noexcept = default;
  HeapBytes(const HeapBytes&) = delete;
  HeapBytes& operator=(const HeapBytes&) = delete;
  HeapBytes(HeapBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  HeapBytes& operator=(HeapBytes&& o) noexcept {
    if (this != &o) {
      mi_free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = o.size_;
    }
    return *this;
  }
  ~HeapBytes() {
    if (data_) mi_free(data_);
  }

  // A copy of [p, p + n); false when memory ran out, leaving it empty.
  bool assign(const uint8_t* p, size_t n) noexcept {
    mi_free(data_);
    data_ = static_cast<uint8_t*>(mi_malloc(n ? n : 1));
    if (!data_) return false;
    if (n) std::memcpy(data_, p, n);
    size_ = n;
    return true;
  }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return data_ ? size_ : 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_;  // meaningful while data_ is set
};

// Set up once, before the module's first allocation: no transparent huge
// pages for the module's heap. mimalloc asks for them on every region it
// reserves, and the first call of a process then made three of 2 MiB
// resident (6 MiB, more than a 1 MiB document's objects) for the few KiB
// it used. Large blocks gain nothing from them either: what they cost is
// clearing the pages, the same with either size. Only the module's heap is
// concerned; the process's own setting is left as it is.
inline void set_up_heap() noexcept { mi_option_disable(mi_option_allow_thp); }

// Hands the pages of freed blocks back to the system now. mimalloc keeps
// them resident for a while to reuse them, and only looks at them again
// when it allocates: after a large block was left behind, the rest of a
// call (building Python objects, which does not go through mimalloc) would
// otherwise hold it all along. Costs a microsecond when there is nothing
// to return.
inline void give_back() noexcept { mi_collect(true); }

// Texts that live as long as one call (strings a decoding call inflated),
// kept in the order they were adopted.
class Arena {
 public:
  struct Text {
    const uint8_t* data;
    size_t size;
  };

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (size_t i = 0; i < texts_.size(); ++i) mi_free(const_cast<uint8_t*>(texts_[i].data));
  }
  // Takes over the buffer's storage, or frees it and returns false when
  // memory ran out.
  bool adopt(Buffer& text) noexcept {
    size_t size = text.size();
    uint8_t* block = text.release();
    texts_.push(Text{block, size});
    if (texts_.failed()) {
      mi_free(block);
      return false;
    }
    bytes_ += mi_usable_size(block);
    return true;
  }
  size_t count() const noexcept { return texts_.size(); }
  Text text(size_t i) const noexcept { return texts_[i]; }
  // What its blocks hold.
  size_t bytes() const noexcept { return bytes_; }

 private:
  Vec<Text> texts_;
  size_t bytes_ = 0;
};

}  // namespace utils
