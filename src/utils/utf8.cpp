#include "utils/utf8.hpp"

#include <cstring>

#include "utils/memory.hpp"

namespace utils {

namespace {

// Well-formed UTF-8 as an automaton over bytes, made from the byte rules of
// utf8.hpp. Its states sit 6 bits apart in one word per byte value, which
// holds the next state of every state: a step is a load, a shift and a
// mask, with no branch on the text. Mixed text (words of one, two, three and
// four bytes in turn) otherwise mispredicts a branch at nearly every
// sequence.
enum : unsigned {
  kAccept,  // between sequences
  kError,
  kNeed1,                // kNeed1 + k - 1: k continuation bytes still due, k <= 3
  kNarrow = kNeed1 + 3,  // kNarrow + j: after the lead kNarrowLeads.lead[j]
};

constexpr bool any_continuation(ByteRange r) { return r.low == 0x80 && r.high == 0xBF; }

// The leads whose second byte has a range of its own, each a state.
struct NarrowLeads {
  uint8_t lead[4];
  unsigned count;
};
constexpr NarrowLeads narrow_leads() {
  NarrowLeads r{};
  for (unsigned b = 0; b < 256; ++b) {
    ByteRange range = second_byte_range(static_cast<uint8_t>(b));
    if (sequence_length(static_cast<uint8_t>(b)) >= 2 && !any_continuation(range) &&
        range.low <= range.high)
      r.lead[r.count++] = static_cast<uint8_t>(b);
  }
  return r;
}
constexpr NarrowLeads kNarrowLeads = narrow_leads();
constexpr unsigned kStates = kNarrow + kNarrowLeads.count;
static_assert(kStates * 6 <= 64, "every state's next state in one word");

constexpr unsigned need(unsigned due) { return due == 0 ? kAccept : kNeed1 + due - 1; }

constexpr unsigned next_state(unsigned state, uint8_t b) {
  if (state == kAccept) {
    unsigned length = sequence_length(b);
    if (length <= 1) return length ? kAccept : kError;
    ByteRange range = second_byte_range(b);
    if (any_continuation(range)) return need(length - 1);
    for (unsigned j = 0; j < kNarrowLeads.count; ++j)
      if (kNarrowLeads.lead[j] == b) return kNarrow + j;
    return kError;  // no second byte is allowed
  }
  if (state >= kNarrow) {
    uint8_t lead = kNarrowLeads.lead[state - kNarrow];
    return second_byte_range(lead).has(b) ? need(sequence_length(lead) - 2) : kError;
  }
  if (state == kError || !is_continuation(b)) return kError;
  return need(state - kNeed1);
}

struct Rows {
  uint64_t row[256];
};
constexpr Rows make_rows() {
  Rows r{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned s = 0; s < kStates; ++s)
      r.row[b] |= static_cast<uint64_t>(next_state(s, static_cast<uint8_t>(b)) * 6) << (s * 6);
  return r;
}
constexpr Rows kRows = make_rows();

// The current state's field: 6 times the state.
constexpr uint64_t kAcceptAt = kAccept * 6, kErrorAt = kError * 6;

inline uint64_t step(uint64_t at, uint8_t b) noexcept { return kRows.row[b] >> at & 63; }

// Runs the automaton from `at` over the whole words of p[i, n), advancing
// i; words of ASCII between sequences are skipped whole. kStop: stops
// before the first word that would end in the error state (which never
// leaves it). The state reached.
template <bool kStop>
uint64_t run_words(const uint8_t* p, size_t& i, size_t n, uint64_t at) noexcept {
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (at == kAcceptAt && !(w & 0x8080808080808080ull)) continue;
    uint64_t next = at;
    for (size_t k = 0; k < 8; ++k) next = step(next, p[i + k]);
    if (kStop && next == kErrorAt) break;
    at = next;
  }
  return at;
}

// Whether p[i, n) is well-formed, starting between sequences.
bool well_formed(const uint8_t* p, size_t i, size_t n) noexcept {
  uint64_t at = run_words<false>(p, i, n, kAcceptAt);
  for (; i < n; ++i) at = step(at, p[i]);
  return at == kAcceptAt;
}

}  // namespace

size_t ascii_prefix(const uint8_t* p, size_t n) noexcept {
  size_t i = 0;
  // Eight bytes at a time.
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  // The rest, under eight bytes, in one word.
  if (i < n && i + 8 > n && !(load_up_to_8(p + i, n - i) & 0x8080808080808080ull)) return n;
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

Utf8Check check_utf8(const uint8_t* p, size_t n) noexcept {
  size_t i = ascii_prefix(p, n);
  if (i == n) return {true, true, 0, 0};
  if (well_formed(p, i, n)) return {true, false, 0, 0};

  // Malformed: where the bad sequence starts, and where its longest
  // well-formed part ends (before the byte that left the automaton in the
  // error state; a lead byte that opens nothing is one byte long). Up to the
  // word that holds it as above, then byte by byte.
  uint64_t at = run_words<true>(p, i, n, kAcceptAt);
  size_t start = i;
  if (at != kAcceptAt)  // a sequence begun in the word before
    while (start > 0 && is_continuation(p[--start])) {
    }
  for (; i < n; ++i) {
    if (at == kAcceptAt) start = i;
    at = step(at, p[i]);
    if (at == kErrorAt) return {false, false, start, i == start ? i + 1 : i};
  }
  if (at != kAcceptAt) return {false, false, start, n};  // cut short by the end
  return {true, false, 0, 0};  // changed since it was checked
}

Utf8Shape utf8_shape(const uint8_t* p, size_t n) noexcept {
  // Every byte but a continuation byte starts a code point. The largest
  // byte tells the widest code point, since leads grow with the code points
  // they open; continuation bytes stay below the leads that matter here.
  size_t continuations = 0;
  uint8_t top = 0;
  for (size_t i = 0; i < n; ++i) {
    continuations += is_continuation(p[i]);
    top = p[i] > top ? p[i] : top;
  }
  uint32_t max_char = top < lead_byte(0x80)      ? 0x7F
                      : top < lead_byte(0x100)   ? 0xFF
                      : top < lead_byte(0x10000) ? 0xFFFF
                                                 : 0x10FFFF;
  return {n - continuations, max_char};
}

namespace {

template <class Unit>
void decode_units(const uint8_t* p, size_t n, Unit* out, size_t chars) noexcept {
  size_t i = 0, k = 0;
  while (k < chars && i < n) {
    uint32_t b = p[i];
    // Runs of ASCII and runs of three-byte sequences (most text beyond
    // Latin) in loops of their own, so that the kind of sequence is
    // predicted along a run.
    if (b < 0x80) {
      do out[k++] = static_cast<Unit>(p[i++]);
      while (k < chars && i < n && p[i] < 0x80);
      continue;
    }
    if (sequence_length(static_cast<uint8_t>(b)) == 3 && i + 3 <= n) {
      do {
        out[k++] = static_cast<Unit>((p[i] & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 |
                                     (p[i + 2] & 0x3F));
        i += 3;
      } while (k < chars && i + 3 <= n && sequence_length(p[i]) == 3);
      continue;
    }
    // Two and four bytes; a sequence cut short by the end can only come from
    // bytes changed since they were checked.
    uint32_t c;
    if (b < lead_byte(0x800)) {
      if (i + 2 > n) break;
      c = (b & 0x1F) << 6 | (p[i + 1] & 0x3F);
      i += 2;
    } else {
      if (i + 4 > n) break;
      c = (b & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
      c = c > 0x10FFFF ? 0xFFFD : c;
      i += 4;
    }
    out[k++] = static_cast<Unit>(c);
  }
  for (; k < chars; ++k) out[k] = 0;
}

}  // namespace

void decode_utf8(const uint8_t* p, size_t n, int kind, void* out, size_t chars) noexcept {
  switch (kind) {
    case 1:
      return decode_units(p, n, static_cast<uint8_t*>(out), chars);
    case 2:
      return decode_units(p, n, static_cast<uint16_t*>(out), chars);
    default:
      return decode_units(p, n, static_cast<uint32_t*>(out), chars);
  }
}

}  // namespace utils
