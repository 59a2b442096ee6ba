/*
 * Holds the out-of-line parts of two sinks: BytesSink moving from its inline block to a bytes
 * object, and FileSink's trip through a Python write method. FileSink collects up to kSize bytes
 * in buf_. A write that does not fit first flushes the buffer, and a run of at least kSize bytes
 * written to an empty buffer goes straight through write_all. Each piece passes through hand,
 * which calls write once and turns the returned count into bytes taken. In text mode,
 * complete_prefix cuts pieces at character boundaries and byte_offset maps character counts back
 * to bytes. Failures go into the caller's err_.
 */
#include "io/sink.hpp"

#include <cstring>
#include <utility>

#include "py/internals.hpp"
#include "py/pyapi.hpp"
#include "utils/utf8.hpp"

namespace io {
namespace {

// Length of the longest prefix of p[0..n) that does not end inside a
// multi-byte UTF-8 sequence. Invalid bytes are left in so that decoding
// reports them.
size_t complete_prefix(const uint8_t* p, size_t n) noexcept {
  // A UTF-8 sequence is at most 4 bytes long. For example, a 3-byte lead followed by one
  // continuation byte at the end gives i=2 and need=3, so both bytes are held back; with need
  // equal to i the sequence is complete and all n bytes are kept.
  size_t back = n < 4 ? n : 4;
  for (size_t i = 1; i <= back; ++i) {
    uint8_t b = p[n - i];
    if (utils::is_continuation(b)) continue;
    size_t need = utils::sequence_length(b);  // 0: opens nothing, left in
    return need > i ? n - i : n;
  }
  return n;
}

// Byte offset of character `chars` in valid UTF-8.
size_t byte_offset(const uint8_t* p, size_t n, size_t chars) noexcept {
  // Counts lead bytes. For 61 C3 A9 ("aé"), chars=1 gives 1 and chars=2 runs off the end and gives
  // n=3.
  size_t i = 0;
  for (; i < n; ++i) {
    if (!utils::is_continuation(p[i])) {
      if (chars == 0) return i;
      --chars;
    }
  }
  return n;
}

}  // namespace

void BytesSink::copy_run(uint8_t* to, const uint8_t* from, size_t n) noexcept {
  std::memcpy(to, from, n);
}

bool BytesSink::grow(size_t more) noexcept {
  if (failed_) return false;
  // While the inline block is in use, doubling starts from kFirstBlock. With size_=500 and
  // more=100, one 4096-byte bytes object is made.
  size_t cap = obj_ ? cap_ : kFirstBlock;
  while (cap - size_ < more) {
    if (cap > static_cast<size_t>(PY_SSIZE_T_MAX) / 2) {
      failed_ = true;
      return false;
    }
    cap *= 2;
  }
  if (!obj_) {
    obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
    if (obj_) std::memcpy(PyBytes_AS_STRING(obj_), inline_, size_);
  } else {
    py::resize_bytes(obj_, static_cast<Py_ssize_t>(cap), static_cast<Py_ssize_t>(size_));
  }
  if (!obj_) {
    PyErr_Clear();  // reported as the call's MemoryError
    failed_ = true;
    // With cap_ at 0, each later write reaches grow, and grow refuses at once because failed_ is
    // set.
    data_ = inline_;
    cap_ = size_ = 0;
    return false;
  }
  data_ = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj_));
  cap_ = cap;
  return true;
}

PyObject* BytesSink::take() noexcept {
  if (failed_) return nullptr;
  PyObject* out;
  if (!obj_) {
    out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(inline_),
                                    static_cast<Py_ssize_t>(size_));
  } else if (py::resize_bytes(obj_, static_cast<Py_ssize_t>(size_), static_cast<Py_ssize_t>(size_))) {
    out = std::exchange(obj_, nullptr);
  } else {
    out = nullptr;  // obj_ was released
  }
  if (!out) {
    PyErr_Clear();
    failed_ = true;
  }
  data_ = inline_;
  cap_ = size_ = 0;
  return out;
}

FileSink::~FileSink() {
  if (obj_ && len_) {
    // The pending exception and err_ are saved around the last flush, so a failure during release
    // cannot replace the call's own error.
    PyObject* pending = PyErr_GetRaisedException();
    errors::Error saved = std::move(err_);
    flush_buffer(true);
    PyErr_Clear();
    err_ = std::move(saved);
    PyErr_SetRaisedException(pending);
  }
  mi_free(buf_);
}

bool FileSink::open(PyObject* obj) noexcept {
  write_.reset(PyObject_GetAttr(obj, interp_.name(py::Name::write)));
  if (!write_) {
    // Only a missing attribute becomes NoWriteMethod; any other exception from the lookup stays
    // pending.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      err_.set(errors::ErrorKind::NoWriteMethod);
    } else {
      err_.python();
    }
    return false;
  }
  PyObject* cls = interp_.imported(py::Class::TextIOBase);
  if (!cls) {
    err_.python();
    return false;
  }
  int is_text = PyObject_IsInstance(obj, cls);
  if (is_text < 0) {
    err_.python();
    return false;
  }
  text_ = is_text == 1;
  buf_ = static_cast<uint8_t*>(mi_malloc(kSize));
  if (!buf_) {
    err_.set(errors::ErrorKind::NoMemory);
    return false;
  }
  // obj_ is set only after every other step succeeds, and the destructor flushes only when obj_ is
  // set.
  obj_ = py::Ref::borrow(obj);
  return true;
}

void FileSink::copy_in(const uint8_t* p, size_t k) noexcept {
  std::memcpy(buf_ + len_, p, k);
  len_ += k;
}

bool FileSink::write_slow(const uint8_t* p, size_t k) noexcept {
  if (k > kSize - len_ && !flush_buffer(false)) return false;
  // len_ is 0 here, so a large run skips the copy through the buffer.
  if (len_ == 0 && k >= kSize) return write_all(p, k);
  if (k <= kSize - len_) {
    copy_in(p, k);
    return true;
  }
  // Text mode only: an incomplete character waits in the buffer, so the run
  // goes through the buffer in pieces that keep characters whole.
  while (k) {
    if (len_ == kSize && !flush_buffer(false)) return false;
    size_t n = k < kSize - len_ ? k : kSize - len_;
    copy_in(p, n);
    p += n;
    k -= n;
  }
  return true;
}

bool FileSink::flush_buffer(bool final) noexcept {
  // Outside the final flush, text mode holds back a trailing incomplete character. The final flush
  // hands everything, so a cut character is reported by decoding.
  size_t end = text_ && !final ? complete_prefix(buf_, len_) : len_;
  size_t start = 0;
  while (start < end) {
    size_t taken = 0;
    if (!hand(buf_ + start, end - start, taken)) {
      // The bytes not yet taken move to the front, so the buffer keeps exactly what write has not
      // accepted.
      std::memmove(buf_, buf_ + start, len_ - start);
      len_ -= start;
      return false;
    }
    // A write that accepts nothing would repeat forever, so the loop stops with an error.
    if (taken == 0) {
      std::memmove(buf_, buf_ + start, len_ - start);
      len_ -= start;
      err_.set(errors::ErrorKind::WriteZeroBuffered);
      return false;
    }
    start += taken;
  }
  std::memmove(buf_, buf_ + start, len_ - start);
  len_ -= start;
  return true;
}

bool FileSink::write_all(const uint8_t* p, size_t k) noexcept {
  size_t end = text_ ? complete_prefix(p, k) : k;
  size_t start = 0;
  while (start < end) {
    size_t taken = 0;
    if (!hand(p + start, end - start, taken)) return false;
    if (taken == 0) {
      err_.set(errors::ErrorKind::WriteZeroWhole);
      return false;
    }
    start += taken;
  }
  // Any tail left here is at most 3 bytes, and len_ was 0, so it fits in the buffer.
  copy_in(p + end, k - end);  // an incomplete character, text mode only
  return true;
}

bool FileSink::hand(const uint8_t* p, size_t n, size_t& taken) noexcept {
  // The write method's Python code needs stack room, and the guard checks for it before each call.
  if (!guard_.room_for_python()) [[unlikely]] {
    err_.set(errors::ErrorKind::DepthExceeded);
    return false;
  }
  py::Ref chunk(text_ ? PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p),
                                         static_cast<Py_ssize_t>(n), "strict")
                  : PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p),
                                              static_cast<Py_ssize_t>(n)));
  if (!chunk) {
    if (text_ && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      PyErr_Clear();
      err_.set(errors::ErrorKind::NonUtf8Text);
    } else {
      err_.python();
    }
    return false;
  }
  py::Ref result(PyObject_CallOneArg(write_.get(), chunk.get()));
  if (!result) {
    err_.python();
    return false;
  }
  if (result.get() == Py_None) {
    err_.set(errors::ErrorKind::WriteReturnedNone);
    return false;
  }
  // A result that is negative or not an int raises here and is reported as a Python error.
  size_t count = PyLong_AsSize_t(result.get());
  if (count == static_cast<size_t>(-1) && PyErr_Occurred()) {
    err_.python();
    return false;
  }
  // In text mode write counts characters, so the limit is the number of characters in the chunk.
  size_t limit = text_ ? static_cast<size_t>(PyUnicode_GET_LENGTH(chunk.get())) : n;
  if (count > limit) {
    err_.set(errors::ErrorKind::WriteTooMuch);
    return false;
  }
  // For a text chunk "aé" (3 bytes, 2 characters), count=1 gives byte 1 and count=2 gives all 3
  // bytes. In binary mode the count is already in bytes.
  taken = text_ && count < limit ? byte_offset(p, n, count) : (count == limit ? n : count);
  return true;
}

bool FileSink::finish() noexcept {
  // The buffer is flushed before `flush` is called, so the object has every byte by the time it
  // flushes.
  if (len_ && !flush_buffer(true)) return false;
  py::Ref r(PyObject_CallMethodNoArgs(obj_.get(), interp_.name(py::Name::flush)));
  if (!r) {
    err_.python();
    return false;
  }
  return true;
}

}  // namespace io
