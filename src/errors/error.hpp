// Failures as values: what went wrong and the numbers that describe it. The
// message is only formatted when the error is raised or reported. Every kind
// has one row in the table of error.cpp: its exception class and its
// wordings, the decoder's and the explain report's.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "utils/memory.hpp"
#include "py/ref.hpp"

namespace errors {

enum class ErrorKind : uint8_t {
  None,
  PythonSet,  // a Python exception is already set in the interpreter
  NoMemory,

  // Encoder.
  DepthExceeded,
  Unsupported,  // obj = the type
  IntMin,
  TypeTest,  // obj = the object, target = the class required
  DictChangedSize,
  DictKeysChanged,
  ListChangedSize,
  SetChangedSize,
  DatetimeRange,

  // File-like sink.
  NoWriteMethod,
  WriteReturnedNone,
  WriteZeroBuffered,
  WriteZeroWhole,
  WriteTooMuch,
  NonUtf8Text,

  // Files and descriptors.
  Os,  // a = errno
  FdMinusOne,

  // Decoder and explainer.
  Depth,                // a = level, b = limit, c = offset
  StackDepth,           // a = level, c = offset
  StackDepthConverting, // a = level
  NoData,               // a = offset
  UnknownTag,           // a = tag
  VarintEnd,            // a = position
  VarintLong,           // a = position
  FloatShort,           // a = needed, b = left, c = offset
  StringLong,           // a = needed, b = left, c = offset
  StringShort,          // a = needed, b = left
  BytesShort,           // a = needed, b = left, c = offset
  IntCacheNoIndex,      // a = offset
  FloatCacheNoIndex,    // a = offset
  StringCacheNoIndex,   // a = offset
  IntCacheMiss,         // a = index
  FloatCacheMiss,       // a = index
  StringCacheMiss,      // a = index
  ExpectFloat,
  ExpectInt,
  ExpectString,
  Unparsed,  // a = end, b = left, c = length
  InflateCorrupt,
  InflateTrailing,
  Utf8,         // bytes = the text, a = start, b = end
  ZoneKeyLong,  // bytes = the key's start, a = its length, obj = the class raised

  Count
};

enum class CacheKind : uint8_t { Int, Float, String };

// Which voice an error speaks in: the plain decoder's bracketed topics, or
// the explain report's own sentences.
enum class Dialect : uint8_t { Decoder, Explain };

// Made on every call and nearly always left empty: only the kind and the
// owning members start with a value, the numbers and the class name are set
// with the kind that uses them (every setter sets all three numbers).
struct Error {
  ErrorKind kind = ErrorKind::None;
  uint64_t a, b, c;  // meaning by kind: see the setters
  py::Ref obj;
  const char* target;  // TypeTest's required class
  utils::HeapBytes bytes;

  Error() noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  Error(Error&& o) noexcept { *this = std::move(o); }
  Error& operator=(Error&& o) noexcept {
    kind = o.kind;
    // Copied as bytes: the kind may have left them without a value.
    std::memcpy(&a, &o.a, sizeof(a));
    std::memcpy(&b, &o.b, sizeof(b));
    std::memcpy(&c, &o.c, sizeof(c));
    std::memcpy(&target, &o.target, sizeof(target));
    obj = std::move(o.obj);
    bytes = std::move(o.bytes);
    return *this;
  }

  explicit operator bool() const noexcept { return kind != ErrorKind::None; }

  // A kind that carries nothing.
  Error& set(ErrorKind k) noexcept { return numbers(k, 0, 0, 0); }
  Error& python() noexcept { return set(ErrorKind::PythonSet); }

  // Kinds that carry something, by what they carry.
  Error& os(int code) noexcept { return numbers(ErrorKind::Os, static_cast<uint64_t>(code), 0, 0); }
  Error& depth(uint32_t level, uint32_t limit, uint64_t offset) noexcept {
    return numbers(ErrorKind::Depth, level, limit, offset);
  }
  Error& stack_depth(uint32_t level, uint64_t offset) noexcept {
    return numbers(ErrorKind::StackDepth, level, 0, offset);
  }
  Error& stack_depth_converting(uint32_t level) noexcept {
    return numbers(ErrorKind::StackDepthConverting, level, 0, 0);
  }
  Error& no_data(uint64_t offset) noexcept { return numbers(ErrorKind::NoData, offset, 0, 0); }
  Error& unknown_tag(uint8_t tag) noexcept { return numbers(ErrorKind::UnknownTag, tag, 0, 0); }
  Error& varint_end(uint64_t at) noexcept { return numbers(ErrorKind::VarintEnd, at, 0, 0); }
  Error& varint_long(uint64_t at) noexcept { return numbers(ErrorKind::VarintLong, at, 0, 0); }
  // FloatShort, StringLong, StringShort, BytesShort: a payload longer than
  // what is left of the input.
  Error& too_short(ErrorKind k, uint64_t need, uint64_t left, uint64_t offset) noexcept {
    return numbers(k, need, left, offset);
  }
  Error& cache_no_index(CacheKind cache, uint64_t offset) noexcept {
    return numbers(by_cache(ErrorKind::IntCacheNoIndex, cache), offset, 0, 0);
  }
  Error& cache_miss(CacheKind cache, uint64_t index) noexcept {
    return numbers(by_cache(ErrorKind::IntCacheMiss, cache), index, 0, 0);
  }
  Error& unparsed(uint64_t end, uint64_t length) noexcept {
    return numbers(ErrorKind::Unparsed, end, length - end, length);
  }
  // The text and the span of its first invalid sequence.
  Error& utf8(const uint8_t* text, size_t n, size_t start, size_t end) noexcept;
  // A zone key too long for any zone database: its length and its start,
  // raised as `cls` (the interpreter's zoneinfo.ZoneInfoNotFoundError).
  Error& zone_key_long(py::Ref cls, const uint8_t* key, uint64_t n, size_t shown) noexcept;
  Error& type_test(py::Ref object, const char* required) noexcept {
    set(ErrorKind::TypeTest);
    obj = std::move(object);
    target = required;
    return *this;
  }
  Error& unsupported(PyTypeObject* type) noexcept {
    set(ErrorKind::Unsupported);
    obj = py::Ref::borrow(reinterpret_cast<PyObject*>(type));
    return *this;
  }

 private:
  Error& numbers(ErrorKind k, uint64_t a_, uint64_t b_, uint64_t c_) noexcept {
    kind = k;
    a = a_;
    b = b_;
    c = c_;
    return *this;
  }
  static ErrorKind by_cache(ErrorKind int_kind, CacheKind cache) noexcept {
    return static_cast<ErrorKind>(static_cast<uint8_t>(int_kind) + static_cast<uint8_t>(cache));
  }
};

// The Python exception class an error is raised as.
PyObject* exception_type(const Error& e) noexcept;

// Appends the error's text in the dialect to out, for the kinds whose text
// needs no Python (all but PythonSet, Utf8, Unsupported, TypeTest and
// ZoneKeyLong); false for those.
bool own_message(const Error& e, Dialect d, utils::Buffer& out) noexcept;

}  // namespace errors
