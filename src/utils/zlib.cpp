#include "utils/zlib.hpp"

#include <zlib-ng.h>

#include <algorithm>

namespace utils {
namespace {

void* zalloc(void*, unsigned items, unsigned size) { return mi_calloc(items, size); }
void zfree(void*, void* p) { mi_free(p); }

// Largest piece handed to zlib-ng at once: its counters are 32-bit.
constexpr size_t kPiece = 1u << 30;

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

}  // namespace

Compressor::~Compressor() {
  if (s_) {
    zng_deflateEnd(s_);
    mi_free(s_);
  }
}

bool Compressor::compress(const uint8_t* data, size_t n, Buffer& out) noexcept {
  if (!s_) {
    zng_stream* s = new_stream();
    if (!s) return false;
    if (zng_deflateInit2(s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      mi_free(s);
      return false;
    }
    s_ = s;
  } else if (zng_deflateReset(s_) != Z_OK) {
    return false;
  }
  zng_stream& s = *s_;
  size_t step = n <= kPiece ? zng_deflateBound(&s, static_cast<unsigned long>(n)) : kPiece;
  size_t left = n;
  s.next_in = data;
  s.avail_in = 0;
  for (;;) {
    feed(s, left);
    uint8_t* room = out.room(step);
    if (!room) return false;
    s.next_out = room;
    s.avail_out = static_cast<uint32_t>(step);
    int rc = zng_deflate(&s, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.commit(step - s.avail_out);
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    step = std::max<size_t>(step, 64 * 1024);
  }
}

Decompressor::~Decompressor() {
  if (s_) {
    zng_inflateEnd(s_);
    mi_free(s_);
  }
}

ErrorKind Decompressor::decompress(const uint8_t* data, size_t n, Buffer& out) noexcept {
  if (!s_) {
    zng_stream* s = new_stream();
    if (!s) return ErrorKind::NoMemory;
    if (zng_inflateInit2(s, 15) != Z_OK) {
      mi_free(s);
      return ErrorKind::NoMemory;
    }
    s_ = s;
  } else if (zng_inflateReset(s_) != Z_OK) {
    return ErrorKind::NoMemory;
  }
  zng_stream& s = *s_;
  size_t left = n;
  s.next_in = data;
  s.avail_in = 0;
  size_t chunk = std::max<size_t>(256, std::min<size_t>(n * 4, 1u << 20));
  for (;;) {
    feed(s, left);
    uint8_t* room = out.room(chunk);
    if (!room) return ErrorKind::NoMemory;
    s.next_out = room;
    s.avail_out = static_cast<uint32_t>(chunk);
    int rc = zng_inflate(&s, Z_NO_FLUSH);
    out.commit(chunk - s.avail_out);
    if (rc == Z_STREAM_END)
      return (s.avail_in || left) ? ErrorKind::InflateTrailing : ErrorKind::None;
    if (rc == Z_MEM_ERROR) return ErrorKind::NoMemory;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ErrorKind::InflateCorrupt;
    // No progress possible: the input ended before the stream did.
    if (s.avail_in == 0 && left == 0 && s.avail_out != 0) return ErrorKind::InflateCorrupt;
    if (chunk < (1u << 24)) chunk *= 2;
  }
}

uint32_t adler32(uint32_t start, const uint8_t* data, size_t n) noexcept {
  return static_cast<uint32_t>(zng_adler32_z(start, data, n));
}

}  // namespace utils
