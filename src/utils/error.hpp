// Failures as values: what went wrong and the numbers that describe it. The
// message is only formatted when the error is raised or reported.
#pragma once

#include <cstdint>
#include <string>

#include "utils/memory.hpp"
#include "utils/ref.hpp"

namespace utils {

enum class ErrorKind : uint8_t {
  None,
  PythonSet,  // a Python exception is already set in the interpreter
  NoMemory,

  // Encoder.
  DepthExceeded,    // ValueError "Depth exceeded maximum"
  Unsupported,      // AttributeError, obj = the type
  IntMin,           // OverflowError
  TypeTest,         // TypeError, obj = the object, target = the class required
  DictChangedSize,  // RuntimeError
  DictKeysChanged,  // RuntimeError
  ListChangedSize,  // RuntimeError
  SetChangedSize,   // RuntimeError
  DatetimeRange,    // ValueError: the timestamp does not read back

  // File-like sink.
  NoWriteMethod,      // TypeError
  WriteReturnedNone,  // OSError
  WriteZeroBuffered,  // OSError
  WriteZeroWhole,     // OSError
  WriteTooMuch,       // OSError
  NonUtf8Text,        // ValueError

  // Files and descriptors.
  Os,          // a = errno
  FdMinusOne,  // ValueError

  // Decoder and explainer; each has a wording per dialect.
  Depth,         // a = level, b = limit, c = offset
  StackDepth,    // a = level, c = offset
  NoData,        // a = offset
  UnknownTag,    // a = tag
  VarintEnd,     // a = position
  VarintLong,    // a = position
  FloatShort,    // a = needed, b = left, c = offset
  StringLong,    // a = needed, b = left, c = offset
  StringShort,   // a = needed, b = left
  BytesShort,    // a = needed, b = left, c = offset
  CacheNoIndex,  // aux = cache, a = offset
  CacheMiss,     // aux = cache, a = index
  ExpectFloat,
  ExpectInt,
  ExpectString,
  Unparsed,         // a = end, b = left, c = length
  InflateCorrupt,   // OSError
  InflateTrailing,  // OSError
  Utf8,             // UnicodeDecodeError: bytes = the text, a = start, b = end
  ZoneKeyLong,      // ZoneInfoNotFoundError: bytes = the key's start, a = its length
};

enum class CacheKind : uint8_t { Int, Float, String };

// Which voice a decoding error speaks in: the plain decoder's bracketed
// topics, or the explainer's own sentences.
enum class Dialect : uint8_t { Decoder, Explain };

struct Error {
  ErrorKind kind = ErrorKind::None;
  uint8_t aux = 0;
  uint64_t a = 0, b = 0, c = 0;
  Ref obj;
  const char* target = nullptr;  // the class a failed type test asked for
  Buffer bytes;                  // the text that is not UTF-8

  explicit operator bool() const noexcept { return kind != ErrorKind::None; }

  Error& set(ErrorKind k, uint64_t a_ = 0, uint64_t b_ = 0, uint64_t c_ = 0) noexcept {
    kind = k;
    a = a_;
    b = b_;
    c = c_;
    return *this;
  }
  Error& python() noexcept { return set(ErrorKind::PythonSet); }
};

// The Python exception class an error is raised as.
PyObject* exception_type(const Error& e) noexcept;

// The text of an error that carries its own message (every kind but
// PythonSet, Utf8, Unsupported and TypeTest, whose text needs Python). May
// throw std::bad_alloc: callers format only when raising or reporting, and
// catch it there.
std::string message(const Error& e, Dialect d);

// The text of an operating-system error: "{description} (os error {code})".
std::string os_message(int code);
PyObject* os_exception_type(int code) noexcept;

}  // namespace utils
