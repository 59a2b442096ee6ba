#include "utils/zlib.hpp"

#include <zlib-ng.h>

#include <algorithm>

#include "py/pyapi.hpp"

// zng_deflateReset that clears only what a short last input set
// (utils/zlib_reset.c).
extern "C" int32_t vantlo_deflate_reset(zng_stream* strm);

namespace utils {
namespace {

// Uncleared, as zlib-ng's own allocator gives it: clearing its 350 KB of
// deflate state cost a fifth of packing a 2 KB text in a call of its own.
void* zalloc(void*, unsigned items, unsigned size) { return mi_mallocn(items, size); }
void zfree(void*, void* p) { mi_free(p); }

// Largest piece of input handed to zlib-ng at once. Its counters are 32-bit;
// smaller pieces also let a long input look for signals between them, and
// a stream's output does not depend on how its input is cut.
constexpr size_t kPiece = Compressor::kPiece;

// Output a single inflate pass writes into a growing buffer. A text that
// turns out longer is measured first and then inflated once more into a
// block of its exact size: a gigabyte from a megabyte of input then costs
// its own size, not the copies of a buffer doubling towards it.
constexpr size_t kDirect = 1u << 20;

zng_stream* new_stream() noexcept {
  auto* s = static_cast<zng_stream*>(mi_zalloc(sizeof(zng_stream)));
  if (s) {
    s->zalloc = zalloc;
    s->zfree = zfree;
  }
  return s;
}

// Hands zlib-ng the next piece of the input once it has taken the last one.
void feed(zng_stream& s, size_t& left) noexcept {
  if (s.avail_in == 0 && left) {
    size_t in_now = std::min(left, kPiece);
    s.avail_in = static_cast<uint32_t>(in_now);
    left -= in_now;
  }
}

void free_stream(Zlib d, zng_stream* s) noexcept {
  if (d == Zlib::Deflate)
    zng_deflateEnd(s);
  else
    zng_inflateEnd(s);
  mi_free(s);
}

}  // namespace

void ZlibStates::give(Zlib d, zng_stream_s* s) noexcept {
  zng_stream_s*& kept = kept_[static_cast<unsigned>(d)];
  if (kept)
    free_stream(d, s);
  else
    kept = s;
}

void ZlibStates::clear() noexcept {
  for (Zlib d : {Zlib::Deflate, Zlib::Inflate})
    if (zng_stream_s* s = take(d)) free_stream(d, s);
}

template <Zlib kDirection>
zng_stream_s* ZlibStream<kDirection>::ready() noexcept {
  constexpr bool kDeflate = kDirection == Zlib::Deflate;
  if (!s_ && kept_) s_ = kept_->take(kDirection);
  if (s_) {
    int32_t rc = kDeflate ? vantlo_deflate_reset(s_) : zng_inflateReset(s_);
    return rc == Z_OK ? s_ : nullptr;
  }
  zng_stream* s = new_stream();
  if (!s) return nullptr;
  if ((kDeflate ? zng_deflateInit2(s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY)
                : zng_inflateInit2(s, 15)) != Z_OK) {
    mi_free(s);
    return nullptr;
  }
  return s_ = s;
}

template <Zlib kDirection>
void ZlibStream<kDirection>::release() noexcept {
  if (kept_)
    kept_->give(kDirection, s_);
  else
    free_stream(kDirection, s_);
}

template class ZlibStream<Zlib::Deflate>;
template class ZlibStream<Zlib::Inflate>;

errors::ErrorKind Compressor::compress(const uint8_t* data, size_t n, Buffer& out) noexcept {
  zng_stream_s* state = ready();
  if (!state) return errors::ErrorKind::NoMemory;
  zng_stream& s = *state;
  size_t step = n <= kPiece ? zng_deflateBound(&s, static_cast<unsigned long>(n)) : kPiece;
  size_t left = n;
  s.next_in = data;
  s.avail_in = 0;
  for (;;) {
    feed(s, left);
    uint8_t* room = out.room(step);
    if (!room) return errors::ErrorKind::NoMemory;
    s.next_out = room;
    s.avail_out = static_cast<uint32_t>(step);
    int rc = zng_deflate(&s, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.commit(step - s.avail_out);
    if (rc == Z_STREAM_END) return errors::ErrorKind::None;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return errors::ErrorKind::NoMemory;
    if (PyErr_CheckSignals() < 0) return errors::ErrorKind::PythonSet;
    step = std::max<size_t>(step, 64 * 1024);
  }
}

template <class Room, class Take>
errors::ErrorKind Decompressor::pass(const uint8_t* data, size_t n, Room room, Take take) noexcept {
  zng_stream_s* state = ready();
  if (!state) return errors::ErrorKind::NoMemory;
  zng_stream& s = *state;
  size_t left = n;
  s.next_in = data;
  s.avail_in = 0;
  for (;;) {
    feed(s, left);
    size_t space;
    uint8_t* at = room(space);
    if (!at) return errors::ErrorKind::NoMemory;
    s.next_out = at;
    s.avail_out = static_cast<uint32_t>(space);
    int rc = zng_inflate(&s, Z_NO_FLUSH);
    size_t made = space - s.avail_out;
    if (!take(made)) return errors::ErrorKind::None;  // the caller has seen enough
    if (rc == Z_STREAM_END)
      return (s.avail_in || left) ? errors::ErrorKind::InflateTrailing : errors::ErrorKind::None;
    if (rc == Z_MEM_ERROR) return errors::ErrorKind::NoMemory;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return errors::ErrorKind::InflateCorrupt;
    // No progress possible: the input ended before the stream did.
    if (s.avail_in == 0 && left == 0 && s.avail_out != 0) return errors::ErrorKind::InflateCorrupt;
    if (PyErr_CheckSignals() < 0) return errors::ErrorKind::PythonSet;
  }
}

errors::ErrorKind Decompressor::decompress(const uint8_t* data, size_t n, Buffer& out) noexcept {
  // Straight into the growing buffer while the text fits kDirect bytes,
  // which most do.
  size_t chunk = std::max<size_t>(256, std::min<size_t>(n * 4, kDirect));
  bool longer = false;
  errors::ErrorKind k = pass(
      data, n,
      [&](size_t& space) {
        space = chunk;
        chunk = std::min(chunk * 2, kDirect);
        return out.room(space);
      },
      [&](size_t made) {
        out.commit(made);
        longer = out.size() > kDirect;
        return !longer;
      });
  if (!longer) return k;

  // Longer: measure it through a scratch block, then inflate it again into
  // a block of exactly that size.
  out.reset();
  uint64_t total = 0;
  {
    Buffer scratch;
    uint8_t* at = scratch.room(kDirect);
    if (!at) return errors::ErrorKind::NoMemory;
    k = pass(
        data, n,
        [&](size_t& space) {
          space = kDirect;
          return at;
        },
        [&](size_t made) {
          total += made;
          return true;
        });
    if (k != errors::ErrorKind::None) return k;
  }
  if (total > SIZE_MAX / 2 || !out.reserve(static_cast<size_t>(total))) return errors::ErrorKind::NoMemory;
  // The stream may need one more call with the block full to reach its end.
  uint8_t spare;
  bool full = false;
  return pass(
      data, n,
      [&](size_t& space) {
        full = out.size() >= total;
        if (full) {
          space = 1;
          return &spare;
        }
        // Pieces keep the signal checks going.
        space = std::min<size_t>(total - out.size(), kPiece);
        return out.room(space);
      },
      [&](size_t made) {
        if (!full) out.commit(made);
        return true;
      });
}

uint32_t adler32(uint32_t start, const uint8_t* data, size_t n) noexcept {
  return static_cast<uint32_t>(zng_adler32_z(start, data, n));
}

}  // namespace utils
