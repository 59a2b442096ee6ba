// One call's three value caches. Writer and reader admit exactly the same
// values in the same order, so cache indexes never travel.
#pragma once

#include <cstdint>
#include <cstring>

#include "utils/memory.hpp"
#include "py/ref.hpp"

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
// lives in the map itself and is set up only when the pending keys below
// no longer do: a small message clears no table and allocates nothing.
//
// An insertion sets the key's filter bit and leaves the key with the
// pending ones, up to 16, which go into the table only when a lookup passes
// the filter or they are too many: the values of a small message, each new,
// never probe the table.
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

  // Calls f(key) for every key, in no particular order.
  template <class F>
  void for_each(F f) const noexcept {
    for (unsigned i = 0; i < pending_; ++i) f(pending_slots_[i].key);
    for (size_t i = 0, left = count_ - pending_; left; ++i)
      if (used_[i]) {
        f(slots_[i].key);
        --left;
      }
  }
  bool empty() const noexcept { return count_ == 0; }

  // Index of the key, or -1. Eq(stored, probe) compares keys.
  template <class Probe, class Eq>
  int find(uint64_t h, const Probe& probe, Eq eq) noexcept {
    // Most lookups in a busy stream miss; the filter settles nearly all
    // misses with one bit instead of a probe sequence.
    if (!filter_has(filter_[filter_word(h)], h)) return -1;
    return search(h, probe, eq);
  }

  // Inserts a key known to be absent; false if memory ran out. Nothing
  // once the map holds kMaxEntries keys.
  bool insert(uint64_t h, const Key& key) noexcept {
    if (count_ >= limit_) [[unlikely]] {
      if (count_ >= kMaxEntries) return true;
      if (!make_room()) return false;
    }
    add(h, key, filter_word(h));
    return true;
  }

 private:
  static constexpr size_t kInlineSlots = 32;
  static constexpr size_t kInlineFilter = 16;
  static constexpr unsigned kPending = 16;

  // Filter bits come from the hash's bits 34 to 48, slots from its top
  // bits.
  size_t filter_word(uint64_t h) const noexcept { return (h >> 40) & filter_mask_; }
  static uint64_t filter_bit(uint64_t h) noexcept { return uint64_t{1} << ((h >> 34) & 63); }
  static bool filter_has(uint64_t word, uint64_t h) noexcept { return word >> ((h >> 34) & 63) & 1; }

  // The probe sequence of a key whose filter bit is set.
  template <class Probe, class Eq>
  int search(uint64_t h, const Probe& probe, Eq eq) noexcept {
    for (size_t i = h >> shift_;; i = (i + 1) & mask_) {
      if (!used(i)) {
        // Not in the table: it may be pending. A key found in the table
        // pays nothing for them.
        if (!pending_) return -1;
        place_pending();
        i = (h >> shift_) - 1;  // again from its own slot
        continue;
      }
      const Slot& s = slots_[i];
      if (s.hash == h && eq(s.key, probe)) return s.index;
    }
  }
  // Below limit_, with `word` the key's filter word: the filter has been
  // written to since the first insertion, and a pending slot is free.
  void add(uint64_t h, const Key& key, size_t word) noexcept {
    filter_words_[word] |= filter_bit(h);
    pending_slots_[pending_++] = Slot{key, h, static_cast<uint8_t>(count_++)};
  }
  // The count at which an insertion must make room first: the table's
  // room, a full set of pending keys, or a full map.
  void set_limit() noexcept {
    unsigned pending_full = count_ - pending_ + kPending;
    limit_ = room_ < pending_full ? room_ : pending_full;
    if (limit_ > kMaxEntries) limit_ = kMaxEntries;
  }
  bool used(size_t i) const noexcept { return used_[i]; }
  // Into the table, which has room for it; its filter bit is set.
  void place(const Slot& s) noexcept {
    size_t i = s.hash >> shift_;
    while (used(i)) i = (i + 1) & mask_;
    used_[i] = 1;
    slots_[i] = s;
  }
  [[gnu::noinline]] void place_pending() noexcept {
    if (!cap_) first_table();
    for (unsigned i = 0; i < pending_; ++i) place(pending_slots_[i]);
    pending_ = 0;
    set_limit();
  }
  void set_table(uint64_t* filter, size_t filter_words, Slot* slots, uint8_t* used,
                 size_t cap) noexcept {
    filter_ = filter_words_ = filter;
    filter_mask_ = filter_words - 1;
    slots_ = slots;
    used_ = used;
    cap_ = cap;
    room_ = static_cast<unsigned>(cap / 2);
    mask_ = cap - 1;
    shift_ = static_cast<unsigned>(64 - __builtin_ctzll(cap));
  }
  // The first table: 32 slots in the map, and a filter of 1024 bits, which
  // its 16 entries at most leave over 98% clear. Beyond, the filter has 64
  // bits for each slot, which keeps it below 1% full at any size: a miss
  // that passes it costs a mispredicted branch besides the probe, and with
  // 64 bits for the whole cache, values that are all distinct (the floats
  // of coordinates) paid that on 6% of lookups. It grows with the slots, in
  // one block.
  //
  // Before it, the pending keys have a filter of 256 bits, which their 16 at
  // most leave over 93% clear, and two slots that are never used, so that a
  // lookup passing the filter finds no key in a table and places the
  // pending ones: that, or a seventeenth key, brings the first table.
  // Until a table is needed the pending keys stand alone, with a filter of
  // their own, cleared by the first of them: a call that caches nothing
  // clears nothing.
  //
  // An insertion that reaches limit_ below kMaxEntries comes here.
  [[gnu::noinline]] bool make_room() noexcept {
    if (count_ == 0) {
      first_key();
    } else if (count_ < room_) {
      place_pending();  // the pending slots are full
    } else if (!grow()) {
      return false;
    }
    set_limit();
    return true;
  }
  void first_key() noexcept {
    utils::clear_fixed<sizeof(pending_filter_)>(pending_filter_);
    filter_ = filter_words_ = pending_filter_;
    filter_mask_ = kPendingFilter - 1;
    inline_used_[0] = inline_used_[1] = 0;
    used_ = inline_used_;
    mask_ = 0;
    shift_ = 63;
    room_ = kPending;
  }
  [[gnu::noinline]] void first_table() noexcept {
    utils::clear_fixed<sizeof(inline_filter_)>(inline_filter_);
    utils::clear_fixed<sizeof(inline_used_)>(inline_used_);
    set_table(inline_filter_, kInlineFilter, inline_slots_, inline_used_, kInlineSlots);
    for (unsigned i = 0; i < pending_; ++i) {
      uint64_t h = pending_slots_[i].hash;
      inline_filter_[filter_word(h)] |= filter_bit(h);
    }
  }
  [[gnu::noinline]] bool grow() noexcept {
    if (cap_ == 0) {
      first_table();
      if (count_ < room_) return true;
    }
    size_t cap = cap_ * 2;
    // Filter words, slots, then a used byte per slot. Only the filter and
    // the used bytes need clearing: a slot is read only once it is used.
    auto* block = static_cast<uint64_t*>(mi_malloc(cap * (sizeof(uint64_t) + sizeof(Slot) + 1)));
    if (!block) return false;
    std::memset(block, 0, cap * sizeof(uint64_t));
    std::memset(reinterpret_cast<Slot*>(block + cap) + cap, 0, cap);
    place_pending();  // the old table has room for them
    uint64_t* old_block = block_;
    const Slot* old = slots_;
    const uint8_t* old_used = used_;
    size_t old_cap = cap_;
    block_ = block;
    auto* slots = reinterpret_cast<Slot*>(block + cap);
    set_table(block, cap, slots, reinterpret_cast<uint8_t*>(slots + cap), cap);
    for (size_t i = 0; i < old_cap; ++i) {
      if (!old_used[i]) continue;
      const Slot& s = old[i];
      block[filter_word(s.hash)] |= filter_bit(s.hash);
      place(s);
    }
    mi_free(old_block);
    return true;
  }

  // Until the first insertion the filter is one shared word of zeros,
  // which settles every lookup; then that of the pending keys until the
  // first table. The fields left without a value here are set with the
  // first insertion or the table, before anything reads them.
  static constexpr uint64_t kNoFilter[1] = {};
  static constexpr size_t kPendingFilter = 4;
  const uint64_t* filter_ = kNoFilter;
  size_t filter_mask_ = 0;  // filter words - 1
  uint64_t* block_ = nullptr;  // a grown table: filter words, slots, used bytes
  size_t cap_ = 0;
  unsigned count_ = 0;
  unsigned room_ = 0;  // keys held before more room is made: at most half the slots
  unsigned limit_ = 0;  // see set_limit
  unsigned pending_ = 0;  // keys inserted but not yet in the table
  uint64_t* filter_words_;  // filter_, once a key was inserted
  uint64_t pending_filter_[kPendingFilter];
  Slot* slots_;
  uint8_t* used_;    // a byte per slot, 1 where it holds a key
  size_t mask_;      // cap_ - 1
  unsigned shift_;   // slot of a hash: its top log2(cap_) bits
  uint64_t inline_filter_[kInlineFilter];
  Slot inline_slots_[kInlineSlots];
  uint8_t inline_used_[kInlineSlots];
  Slot pending_slots_[kPending];
};

// An admitted string: its UTF-8 bytes, which live in the str it came from,
// and that str, which must outlive the entry, so that the same object is
// found by its address and its bytes stay where they are (see
// Options::own_strings).
struct CachedString {
  const uint8_t* data;
  size_t length;
  PyObject* origin;
};

// The encoder's record.
class Options {
 public:
  static constexpr bool kCaching = true;
  Options() noexcept = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() {
    if (owned_) string_cache_.for_each([](const CachedString& s) { Py_DECREF(s.origin); });
  }

  // The strs of the entries stay alive by themselves while no Python code
  // runs: the value being written holds them, and nothing can change it.
  // The writer calls this before any point where Python code may run (a
  // signal check, a collection, a method of the value, a file object's
  // write); from then on every entry holds a reference to its str.
  void own_strings() noexcept {
    if (!owned_) [[unlikely]]
      take_strings();
  }

  unsigned string_count() const noexcept { return string_cache_.size(); }

  // Lookups give the entry's index or -1. An empty cache, and a value no
  // cache admits (a NaN, an infinity), miss at the filter or the comparison.
  // The string lookup, dearer to set up, is skipped while its cache is empty.
  int find_int(int64_t v) noexcept {
    return int_cache_.find(spread(static_cast<uint64_t>(v)), v,
                           [](int64_t a, int64_t b) { return a == b; });
  }
  int find_float(double v) noexcept {
    SafeFloat k{v};
    return float_cache_.find(spread(k.hash()), k,
                             [](const SafeFloat& a, const SafeFloat& b) { return a == b; });
  }
  // Strings are keyed by their UTF-8 bytes and hashed by the hash of the
  // Python str they come from: equal texts have equal hashes, and the
  // interpreter caches that hash in the object (dict keys have it already).
  // The str itself is compared by address first: dict keys and repeated
  // texts are mostly the very same object.
  int find_string(const uint8_t* p, size_t n, uint64_t hash, PyObject* origin) noexcept {
    if (n > kMaxCachedString) return -1;
    CachedString probe{p, n, origin};
    return string_cache_.find(hash, probe, [](const CachedString& s, const CachedString& v) {
      return s.origin == v.origin ||
             (s.length == v.length && utils::equal_bytes(s.data, v.data, v.length));
    });
  }

  // Offers of a value about to be written in full, which the lookup has
  // just missed (or which met an empty cache), so it is absent.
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
  // Out of line for numbers: their writers are inlined into the container
  // loops, which stay small; a string costs enough besides.
  [[gnu::noinline]] void admit_int(int64_t v) noexcept {
    if (!int_eligible(v)) return;
    if (!int_cache_.insert(spread(static_cast<uint64_t>(v)), v)) oom_ = true;
  }
  [[gnu::noinline]] void admit_float(double v) noexcept {
    if (!float_eligible(v)) return;
    if (!float_cache_.insert(spread(SafeFloat{v}.hash()), SafeFloat{v})) oom_ = true;
  }
  void admit_string(const uint8_t* p, size_t n, uint64_t hash, PyObject* origin) noexcept {
    if (!string_eligible(n)) return;
    if (!string_cache_.insert(hash, CachedString{p, n, origin})) {
      oom_ = true;
      return;
    }
    if (owned_) Py_INCREF(origin);
  }
  [[gnu::noinline, gnu::cold]] void take_strings() noexcept {
    owned_ = true;
    string_cache_.for_each([](const CachedString& s) { Py_INCREF(s.origin); });
  }

  IndexMap<int64_t> int_cache_;
  IndexMap<SafeFloat> float_cache_;
  IndexMap<CachedString> string_cache_;
  bool owned_ = false;  // whether the entries hold their strs
  bool oom_ = false;
};

// The record of a message that is one scalar: nothing after the value could
// refer to an entry, so the bytes are those of empty caches that nothing
// ever looks up or fills.
struct NoCaches {
  static constexpr bool kCaching = false;
  static unsigned string_count() noexcept { return 0; }
  static int find_int(int64_t) noexcept { return -1; }
  static int find_float(double) noexcept { return -1; }
  static int find_string(const uint8_t*, size_t, uint64_t, PyObject*) noexcept { return -1; }
  static void add_int(int64_t) noexcept {}
  static void add_float(double) noexcept {}
  static void add_string(const uint8_t*, size_t, uint64_t, PyObject*) noexcept {}
  static bool out_of_memory() noexcept { return false; }
  static void own_strings() noexcept {}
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
  [[gnu::always_inline]] unsigned add_int(int64_t v) noexcept {
    if (!int_eligible(v) || int_count >= kMaxEntries) return 0;
    int_cache[int_count] = v;
    return ++int_count;
  }
  [[gnu::always_inline]] unsigned add_float(double v) noexcept {
    if (!float_eligible(v) || float_count >= kMaxEntries) return 0;
    float_cache[float_count] = v;
    return ++float_count;
  }
  unsigned add_string(const uint8_t* p, uint64_t n, bool ascii) noexcept {
    if (!string_eligible(n) || string_count >= kMaxEntries) return 0;
    string_cache[string_count] = CachedText{p, n, ascii};
    return ++string_count;
  }

  // The entries that a reference reads, a bit each, for the cache (in the
  // order of errors::CacheKind: integers, floats, strings); nullptr while no
  // reference was read. Only those entries are worth one shared object when
  // the values are made. The bits are cleared by the first reference, so a
  // stream without any (most small messages) sets up nothing.
  const uint64_t* referenced(unsigned cache) const noexcept {
    return any_referenced_ ? referenced_[cache] : nullptr;
  }
  void mark_referenced(unsigned cache, unsigned index) noexcept {
    if (!any_referenced_) [[unlikely]] {
      std::memset(referenced_, 0, sizeof(referenced_));
      any_referenced_ = true;
    }
    referenced_[cache][index >> 6] |= uint64_t{1} << (index & 63);
  }

  // Empty caches for a second walk over the same stream, which fills them
  // again as the first did; the references the first walk found stay.
  void restart() noexcept { int_count = float_count = string_count = 0; }

 private:
  bool any_referenced_ = false;
  uint64_t referenced_[3][4];  // valid once any_referenced_
};

}  // namespace options
