// zlib streams through zlib-ng's native API, on mimalloc memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "errors/error.hpp"
#include "utils/memory.hpp"

struct zng_stream_s;

namespace utils {

enum class Zlib : unsigned { Deflate, Inflate };

// zlib-ng's states kept from one call to the next: making a deflate state
// allocates and clears 350 KB, which cost a call that compresses one short
// text more than the text did. A Compressor or Decompressor takes the state
// when it first needs one and gives it back when it goes; another call that
// runs meanwhile (from a signal handler between the pieces of a long text)
// finds none and makes its own. Trivial, and empty when
// zeroed, to be a member of the module's state (py::Interp).
class ZlibStates {
 public:
  zng_stream_s* take(Zlib d) noexcept {
    return std::exchange(kept_[static_cast<unsigned>(d)], nullptr);
  }
  // Keeps the state unless one is kept already, then frees it.
  void give(Zlib d, zng_stream_s* s) noexcept;
  void clear() noexcept;

 private:
  zng_stream_s* kept_[2];  // by Zlib
};

// The state of one direction that a Compressor or Decompressor uses: made
// on first use (or taken from `kept`), reset between inputs, and given back
// to `kept` (or freed) when it goes.
template <Zlib kDirection>
class ZlibStream {
 public:
  ZlibStream() noexcept = default;
  explicit ZlibStream(ZlibStates& kept) noexcept : kept_(&kept) {}
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  ~ZlibStream() {
    if (s_) release();
  }

 protected:
  // The state, ready for a new input; nullptr when memory ran out.
  zng_stream_s* ready() noexcept;

 private:
  void release() noexcept;  // of the state, which exists

  ZlibStates* kept_ = nullptr;
  zng_stream_s* s_ = nullptr;
};

// Deflates whole inputs into zlib streams at level 6, 15 window bits, memory
// level 8 and the default strategy. The state is made on first use and reset
// between inputs, since making it costs more than compressing a short text.
class Compressor : ZlibStream<Zlib::Deflate> {
 public:
  using ZlibStream::ZlibStream;
  // Inputs of up to this many bytes are deflated in one go, without
  // running Python code; longer ones in pieces of this size, with signal
  // handlers run between pieces so that Ctrl-C ends a long call.
  static constexpr size_t kPiece = 16u << 20;
  // Appends the zlib stream of the input to out. On failure gives NoMemory,
  // or PythonSet when a signal handler raised during a long input.
  errors::ErrorKind compress(const uint8_t* data, size_t n, Buffer& out) noexcept;
};

// Inflates whole inputs, each one zlib stream, reusing its state likewise.
class Decompressor : ZlibStream<Zlib::Inflate> {
 public:
  using ZlibStream::ZlibStream;
  // Appends the inflated bytes to out, which must be empty. Long outputs
  // are made in pieces with signal handlers run between them. On failure gives
  // InflateCorrupt, InflateTrailing (bytes after the stream's end), NoMemory,
  // or PythonSet when a signal handler raised during a long input.
  errors::ErrorKind decompress(const uint8_t* data, size_t n, Buffer& out) noexcept;

 private:
  // One pass over the whole input; sink(room) gives where the next output
  // goes and how much fits, take(n) counts what was written there.
  template <class Room, class Take>
  errors::ErrorKind pass(const uint8_t* data, size_t n, Room room, Take take) noexcept;
};

// Adler-32 of the bytes, continuing from a previous value (1 to start).
uint32_t adler32(uint32_t start, const uint8_t* data, size_t n) noexcept;

}  // namespace utils
