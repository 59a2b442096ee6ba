// One call's three value caches. Writer and reader admit exactly the same
// values in the same order, so cache indexes never travel.
#pragma once

#include <cstdint>
#include <cstring>

#include "utils/memory.hpp"
#include "utils/ref.hpp"

namespace options {

inline constexpr unsigned kMaxEntries = 255;
inline constexpr int64_t kMinCachedMagnitude = 16384;
inline constexpr size_t kMaxCachedString = 250;

inline bool int_eligible(int64_t v) {
  // Two's-complement magnitude: -2^63 wraps to itself and stays negative.
  uint64_t u = static_cast<uint64_t>(v);
  int64_t mag = v < 0 ? static_cast<int64_t>(0 - u) : v;
  return mag >= kMinCachedMagnitude;
}
inline bool float_eligible(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return (bits & 0x7FFFFFFFFFFFFFFFull) <= 0x7FEFFFFFFFFFFFFFull;
}
inline bool string_eligible(size_t n) { return n <= kMaxCachedString; }

// A float that can key a hash map: hashed by its bits, equal by ==. Zeros and
// NaNs never enter a cache, so the two notions agree on every key.
struct SafeFloat {
  double value;
  uint64_t hash() const noexcept {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
  }
  bool operator==(const SafeFloat& o) const noexcept { return value == o.value; }
};

// One multiply: the high bits of the product depend on every bit of the
// key, and the map reads only high bits.
inline uint64_t spread(uint64_t h) noexcept { return h * 0x9E3779B97F4A7C15ull; }

// Open-addressing map from a key to its one-byte cache index. At most 255
// entries, so the table never needs more than 512 slots. The first table
// lives in the map itself and is set up by the first insertion: a call
// that caches nothing clears nothing, and a small message allocates nothing.
template <class Key>
class IndexMap {
  struct Slot {
    Key key;
    uint64_t hash;
    uint8_t index;
  };

 public:
  IndexMap() = default;
  IndexMap(const IndexMap&) = delete;
  IndexMap& operator=(const IndexMap&) = delete;
  ~IndexMap() {
    if (block_) mi_free(block_);
  }

  unsigned size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  // Index of the key, or -1. Eq(stored, probe) compares keys.
  template <class Probe, class Eq>
  int find(uint64_t h, const Probe& probe, Eq eq) const noexcept {
    // Most lookups in a busy stream miss; the filter settles nearly all
    // misses with one bit instead of a probe sequence.
    if (!(filter_[(h >> 40) & filter_mask_] >> ((h >> 34) & 63) & 1)) return -1;
    for (size_t i = h >> shift_;; i = (i + 1) & mask_) {
      if (!used(i)) return -1;
      const Slot& s = slots_[i];
      if (s.hash == h && eq(s.key, probe)) return s.index;
    }
  }

  // Inserts a key known to be absent; false if memory ran out.
  bool insert(uint64_t h, const Key& key) noexcept {
    if ((count_ + 1) * 2 > cap_ && !grow()) return false;
    place(h, key, static_cast<uint8_t>(count_));
    ++count_;
    return true;
  }

  // Calls f(key) for every key, in no particular order.
  template <class F>
  void each(F f) const noexcept {
    for (size_t w = 0; w * 64 < cap_; ++w)
      for (uint64_t bits = used_[w]; bits; bits &= bits - 1)
        f(slots_[w * 64 + __builtin_ctzll(bits)].key);
  }

 private:
  static constexpr size_t kMaxSlots = 512;
  static constexpr size_t kInlineSlots = 32;
  static constexpr size_t kInlineFilter = 4;

  bool used(size_t i) const noexcept { return used_[i >> 6] >> (i & 63) & 1; }
  void place(uint64_t h, const Key& key, uint8_t index) noexcept {
    filter_words_[(h >> 40) & filter_mask_] |= uint64_t{1} << ((h >> 34) & 63);
    size_t i = h >> shift_;
    while (used(i)) i = (i + 1) & mask_;
    used_[i >> 6] |= uint64_t{1} << (i & 63);
    slots_[i] = Slot{key, h, index};
  }
  void set_table(uint64_t* filter, size_t filter_words, Slot* slots, size_t cap) noexcept {
    filter_ = filter_words_ = filter;
    filter_mask_ = filter_words - 1;
    slots_ = slots;
    cap_ = cap;
    mask_ = cap - 1;
    shift_ = static_cast<unsigned>(64 - __builtin_ctzll(cap));
    for (size_t w = 0; w * 64 < cap; ++w) used_[w] = 0;
  }
  // The first table: 32 slots in the map, and a filter of 256 bits, which
  // its 16 entries at most leave over 90% clear. Beyond, the filter has 64
  // bits for each slot, which keeps it below 1% full at any size: a miss
  // that passes it costs a mispredicted branch besides the probe, and with
  // 64 bits for the whole cache, values that are all distinct (the floats
  // of coordinates) paid that on 6% of lookups. It grows with the slots, in
  // one block.
  [[gnu::noinline]] bool grow() noexcept {
    if (cap_ == 0) {
      for (uint64_t& w : inline_filter_) w = 0;
      set_table(inline_filter_, kInlineFilter, inline_slots_, kInlineSlots);
      return true;
    }
    size_t cap = cap_ * 2;
    auto* block = static_cast<uint64_t*>(mi_calloc(cap, sizeof(uint64_t) + sizeof(Slot)));
    if (!block) return false;
    uint64_t* old_block = block_;
    Slot* old = slots_;
    uint64_t old_used[kMaxSlots / 64];
    size_t old_cap = cap_;
    for (size_t w = 0; w * 64 < old_cap; ++w) old_used[w] = used_[w];
    block_ = block;
    set_table(block, cap, reinterpret_cast<Slot*>(block + cap), cap);
    for (size_t w = 0; w * 64 < old_cap; ++w)
      for (uint64_t bits = old_used[w]; bits; bits &= bits - 1) {
        const Slot& s = old[w * 64 + __builtin_ctzll(bits)];
        place(s.hash, s.key, s.index);
      }
    mi_free(old_block);
    return true;
  }

  // Filter bits come from the hash's bits 34 to 48, slots from its top
  // bits. Until the first insertion the filter is one shared word of zeros,
  // which settles every lookup: the fields left without a value here are set
  // with the first table, before anything reads them.
  static constexpr uint64_t kNoFilter[1] = {};
  const uint64_t* filter_ = kNoFilter;
  size_t filter_mask_ = 0;  // filter words - 1
  uint64_t* block_ = nullptr;  // a grown table: filter words, then slots
  size_t cap_ = 0;
  unsigned count_ = 0;
  uint64_t* filter_words_;  // filter_, once there is a table
  Slot* slots_;
  size_t mask_;      // cap_ - 1
  unsigned shift_;   // slot of a hash: its top log2(cap_) bits
  uint64_t used_[kMaxSlots / 64];  // a bit per slot, the first cap_ meaningful
  uint64_t inline_filter_[kInlineFilter];
  Slot inline_slots_[kInlineSlots];
};

// An admitted string: its UTF-8 bytes, which live in the str it came from,
// and that str, which the record holds so that the same object is found by
// its address and its bytes stay where they are.
struct CachedString {
  const uint8_t* data;
  size_t length;
  PyObject* origin;
};

// The encoder's record.
class Options {
 public:
  Options() noexcept = default;
  ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  unsigned string_count() const noexcept { return string_cache_.size(); }

  // Lookups give the entry's index or -1. An empty cache, and a value no
  // cache admits (a NaN, an infinity), miss at the filter or the comparison.
  // The string lookup, dearer to set up, is skipped while its cache is empty.
  int find_int(int64_t v) const noexcept {
    return int_cache_.find(spread(static_cast<uint64_t>(v)), v,
                           [](int64_t a, int64_t b) { return a == b; });
  }
  int find_float(double v) const noexcept {
    SafeFloat k{v};
    return float_cache_.find(spread(k.hash()), k,
                             [](const SafeFloat& a, const SafeFloat& b) { return a == b; });
  }
  // Strings are keyed by their UTF-8 bytes and hashed by the hash of the
  // Python str they come from: equal texts have equal hashes, and the
  // interpreter caches that hash in the object (dict keys have it already).
  // The str itself is compared by address first: dict keys and repeated
  // texts are mostly the very same object.
  int find_string(const uint8_t* p, size_t n, uint64_t hash, PyObject* origin) const noexcept {
    if (n > kMaxCachedString) return -1;
    CachedString probe{p, n, origin};
    return string_cache_.find(hash, probe, [](const CachedString& s, const CachedString& v) {
      return s.origin == v.origin ||
             (s.length == v.length && utils::equal_bytes(s.data, v.data, v.length));
    });
  }

  // Offers of a value about to be written in full, which the lookup has
  // just missed (or which met an empty cache), so it is absent. A full cache
  // takes nothing, so that case stays inline.
  void add_int(int64_t v) noexcept {
    if (int_cache_.size() < kMaxEntries) admit_int(v);
  }
  void add_float(double v) noexcept {
    if (float_cache_.size() < kMaxEntries) admit_float(v);
  }
  // p, n: the UTF-8 bytes held by the str `origin`.
  void add_string(const uint8_t* p, size_t n, uint64_t hash, PyObject* origin) noexcept {
    if (string_cache_.size() < kMaxEntries) admit_string(p, n, hash, origin);
  }

  // True if an allocation failed while admitting; the call then reports
  // MemoryError.
  bool out_of_memory() const noexcept { return oom_; }

 private:
  void admit_int(int64_t v) noexcept;
  void admit_float(double v) noexcept;
  void admit_string(const uint8_t* p, size_t n, uint64_t hash, PyObject* origin) noexcept;

  IndexMap<int64_t> int_cache_;
  IndexMap<SafeFloat> float_cache_;
  IndexMap<CachedString> string_cache_;  // holds each origin
  bool oom_ = false;
};

// The decoder's and explainer's record: entries in index order.
struct CachedText {
  const uint8_t* data;
  uint64_t size;
  bool ascii;
};

class DecodeOptions {
 public:
  DecodeOptions() noexcept = default;
  DecodeOptions(const DecodeOptions&) = delete;
  DecodeOptions& operator=(const DecodeOptions&) = delete;

  unsigned int_count = 0;
  unsigned float_count = 0;
  unsigned string_count = 0;
  int64_t int_cache[kMaxEntries];
  double float_cache[kMaxEntries];
  // Texts point into the input or into the call's arena, both of which
  // outlive the record.
  CachedText string_cache[kMaxEntries];

  // Each returns the index the value took plus one, or 0 when it was not
  // kept.
  unsigned add_int(int64_t v) noexcept {
    if (!int_eligible(v) || int_count >= kMaxEntries) return 0;
    int_cache[int_count] = v;
    return ++int_count;
  }
  unsigned add_float(double v) noexcept {
    if (!float_eligible(v) || float_count >= kMaxEntries) return 0;
    float_cache[float_count] = v;
    return ++float_count;
  }
  unsigned add_string(const uint8_t* p, uint64_t n, bool ascii) noexcept {
    if (!string_eligible(n) || string_count >= kMaxEntries) return 0;
    string_cache[string_count] = CachedText{p, n, ascii};
    return ++string_count;
  }

  // The entries that a reference reads, a bit each, by cache (in the order
  // of utils::CacheKind: integers, floats, strings). Only those are worth
  // one shared object when the values are made.
  uint64_t referenced[3][4] = {};
  void mark_referenced(unsigned cache, unsigned index) noexcept {
    referenced[cache][index >> 6] |= uint64_t{1} << (index & 63);
  }
};

}  // namespace options
