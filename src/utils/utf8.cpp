#include "utils/utf8.hpp"

#include <cstring>

#include "utils/memory.hpp"

namespace utils {

namespace {

// Well-formed UTF-8 as an automaton over bytes. Its states sit 6 bits
// apart in one word per byte value, which holds the next state of every
// state: a step is a load, a shift and a mask, with no branch on the text.
// Mixed text (words of one, two, three and four bytes in turn) otherwise
// mispredicts a branch at nearly every sequence.
enum : unsigned {
  kAccept,  // between sequences
  kError,
  kNeed1,  // continuation bytes still due
  kNeed2,
  kNeed3,
  kAfterE0,  // leads whose second byte has a narrower range
  kAfterED,
  kAfterF0,
  kAfterF4,
};

constexpr unsigned next_state(unsigned state, unsigned b) {
  bool cont = b >= 0x80 && b <= 0xBF;
  switch (state) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (b >= 0xC2 && b <= 0xDF) return kNeed1;
      if (b == 0xE0) return kAfterE0;
      if (b == 0xED) return kAfterED;
      if (b >= 0xE1 && b <= 0xEF) return kNeed2;
      if (b == 0xF0) return kAfterF0;
      if (b == 0xF4) return kAfterF4;
      if (b >= 0xF1 && b <= 0xF3) return kNeed3;
      return kError;
    case kNeed1: return cont ? kAccept : kError;
    case kNeed2: return cont ? kNeed1 : kError;
    case kNeed3: return cont ? kNeed2 : kError;
    case kAfterE0: return b >= 0xA0 && b <= 0xBF ? kNeed1 : kError;
    case kAfterED: return b >= 0x80 && b <= 0x9F ? kNeed1 : kError;
    case kAfterF0: return b >= 0x90 && b <= 0xBF ? kNeed2 : kError;
    case kAfterF4: return b >= 0x80 && b <= 0x8F ? kNeed2 : kError;
    default: return kError;
  }
}

struct Rows {
  uint64_t row[256];
};
constexpr Rows make_rows() {
  Rows r{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned s = 0; s <= kAfterF4; ++s)
      r.row[b] |= static_cast<uint64_t>(next_state(s, b) * 6) << (s * 6);
  return r;
}
constexpr Rows kRows = make_rows();

// Whether p[i, n) is well-formed, starting between sequences. Words of
// ASCII between sequences are skipped whole.
bool well_formed(const uint8_t* p, size_t i, size_t n) noexcept {
  constexpr uint64_t kAcceptAt = kAccept * 6;
  uint64_t at = kAcceptAt;  // the current state's field: 6 times the state
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (at == kAcceptAt && !(w & 0x8080808080808080ull)) continue;
    for (size_t k = 0; k < 8; ++k) at = kRows.row[p[i + k]] >> at & 63;
  }
  for (; i < n; ++i) at = kRows.row[p[i]] >> at & 63;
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

  // Malformed: where, and how long the bad sequence is, sequence by
  // sequence.
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      // ASCII between the sequences, a word at a time.
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      continue;
    }
    // The well-formed sequences of most text, decided at once: two bytes,
    // and three bytes whose second byte has no narrower range.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    if ((b & 0xF0) == 0xE0 && b != 0xE0 && b != 0xED && i + 2 < n &&
        ((p[i + 1] & 0xC0) | ((p[i + 2] & 0xC0) >> 2)) == 0xA0) {
      i += 3;
      continue;
    }
    // Anything else byte by byte, which also finds where an error ends.
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return {false, false, i, i + 1};
    }
    // Maximal valid prefix of the sequence decides the error's length.
    size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) return {false, false, i, n};
      uint8_t c = p[i + k];
      uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return {false, false, i, i + k};
    }
    i += need + 1;
  }
  return {true, false, 0, 0};
}

Utf8Shape utf8_shape(const uint8_t* p, size_t n) noexcept {
  // Every byte but a continuation byte (10xxxxxx) starts a code point. The
  // largest byte tells the widest code point: a lead byte from 0xC4 on
  // starts one beyond 0xFF, from 0xF0 on one beyond 0xFFFF; continuation
  // bytes stay below both.
  size_t continuations = 0;
  uint8_t top = 0;
  for (size_t i = 0; i < n; ++i) {
    continuations += (p[i] & 0xC0) == 0x80;
    top = p[i] > top ? p[i] : top;
  }
  uint32_t max_char = top < 0x80 ? 0x7F : top < 0xC4 ? 0xFF : top < 0xF0 ? 0xFFFF : 0x10FFFF;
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
    if ((b & 0xF0) == 0xE0 && i + 3 <= n) {
      do {
        out[k++] = static_cast<Unit>((p[i] & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 |
                                     (p[i + 2] & 0x3F));
        i += 3;
      } while (k < chars && i + 3 <= n && (p[i] & 0xF0) == 0xE0);
      continue;
    }
    // Two and four bytes; a sequence cut short by the end can only come from
    // bytes changed since they were checked.
    uint32_t c;
    if (b < 0xE0) {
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
