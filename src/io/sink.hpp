// The byte sinks that every writer (the encoder, the explain report) is
// instantiated over. MemSink (a growing buffer) and BytesSink (the bytes
// object pack returns) fail only when memory runs out, which the caller
// reports as MemoryError; FileSink hands bytes to a Python file-like object
// and reports failures into the call's error slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "errors/error.hpp"
#include "utils/memory.hpp"
#include "py/pyapi.hpp"
#include "py/ref.hpp"
#include "utils/stack.hpp"

namespace io {

class MemSink {
 public:
  // Never calls Python code.
  static constexpr bool calls_python = false;

  explicit MemSink(size_t initial = 0) {
    if (initial) buf_.reserve(initial);
  }
  // False once memory has run out: the writer stops at the first failed
  // growth instead of working on towards a result it cannot return.
  bool write(const uint8_t* p, size_t n) noexcept { return buf_.append(p, n); }
  bool put(uint8_t b) noexcept { return buf_.push(b); }
  // A short run of at most `most` bytes that fill(dst) writes in place and
  // counts; no copy through a scratch area.
  template <size_t most, class Fill>
  bool emit(Fill fill) noexcept {
    uint8_t* room = buf_.room(most);
    if (!room) [[unlikely]]
      return false;
    buf_.commit(fill(room));
    return true;
  }
  bool failed() const noexcept { return buf_.failed(); }
  utils::Buffer& buffer() noexcept { return buf_; }

 private:
  utils::Buffer buf_;
};

// Writes the first bytes into a block of its own, which is all that a small
// message needs: its bytes object is then made once at the end, at its
// size. A longer stream moves to the bytes object that pack returns,
// grown in place and shrunk once at the end, so that it is never copied
// whole.
class BytesSink {
 public:
  static constexpr bool calls_python = false;
  static constexpr size_t kInline = 512;
  // The first size of the bytes object: a larger stream grows from here.
  static constexpr size_t kFirstBlock = 4096;

  BytesSink() noexcept = default;
  // Starting with one byte (a stream's version byte), without an append.
  explicit BytesSink(uint8_t first) noexcept : size_(1) { inline_[0] = first; }
  ~BytesSink() { Py_XDECREF(obj_); }
  BytesSink(const BytesSink&) = delete;
  BytesSink& operator=(const BytesSink&) = delete;

  bool write(const uint8_t* p, size_t n) noexcept {
    if (n > cap_ - size_ && !grow(n)) [[unlikely]]
      return false;
    copy_run(data_ + size_, p, n);
    size_ += n;
    return true;
  }
  bool put(uint8_t b) noexcept {
    if (size_ == cap_ && !grow(1)) [[unlikely]]
      return false;
    data_[size_++] = b;
    return true;
  }
  template <size_t most, class Fill>
  bool emit(Fill fill) noexcept {
    if (most > cap_ - size_ && !grow(most)) [[unlikely]]
      return false;
    size_ += fill(data_ + size_);
    return true;
  }
  bool failed() const noexcept { return failed_; }

  // The bytes object of what was written, or nullptr after a failure.
  PyObject* take() noexcept;

 private:
  bool grow(size_t more) noexcept;
  // The runs written here are mostly long texts and bytes (short forms are
  // emitted in place): the library's copy, out of line, rather than an
  // inline loop whose unrolling the build's profile decides.
  [[gnu::noinline]] static void copy_run(uint8_t* to, const uint8_t* from, size_t n) noexcept;

  PyObject* obj_ = nullptr;  // once the stream outgrows the inline block
  uint8_t* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
  bool failed_ = false;
  uint8_t inline_[kInline];
};

class FileSink {
 public:
  static constexpr size_t kSize = 8192;
  // Every write may run the object's Python code.
  static constexpr bool calls_python = true;

  FileSink(py::Interp& interp, errors::Error& err) noexcept : interp_(interp), err_(err) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // Release: whatever is still buffered goes to the object once more, and a
  // failure of that is ignored (an exception already pending is kept).
  ~FileSink();

  // Wraps the object: it needs `write`; text mode for io.TextIOBase. Makes
  // the buffer.
  bool open(PyObject* obj) noexcept;

  bool write(const uint8_t* p, size_t k) noexcept {
    if (k < kSize - len_) [[likely]] {
      copy_in(p, k);
      return true;
    }
    return write_slow(p, k);
  }
  bool put(uint8_t b) noexcept {
    if (len_ == kSize) [[unlikely]]
      return write_slow(&b, 1);
    buf_[len_++] = b;
    return true;
  }

  template <size_t most, class Fill>
  bool emit(Fill fill) noexcept {
    uint8_t b[most];
    return write(b, fill(b));
  }

  // End of a successful call: every buffered byte to `write`, then `flush`.
  bool finish() noexcept;

 private:
  void copy_in(const uint8_t* p, size_t k) noexcept;
  bool write_slow(const uint8_t* p, size_t k) noexcept;
  bool flush_buffer(bool final) noexcept;
  bool write_all(const uint8_t* p, size_t k) noexcept;
  // One call of `write` with the first n bytes at p; gives the bytes taken.
  bool hand(const uint8_t* p, size_t n, size_t& taken) noexcept;

  py::Interp& interp_;
  errors::Error& err_;
  utils::StackGuard guard_;
  py::Ref obj_;
  py::Ref write_;
  bool text_ = false;
  size_t len_ = 0;
  // On the heap: a sink on the stack would take from what the Python code
  // it calls may use.
  uint8_t* buf_ = nullptr;
};

}  // namespace io
