/*
 * Maps each error kind to a Python exception type and to message text. A constexpr table, indexed
 * by the kind's value, gives each kind's exception type and up to two wordings with {a}, {b} and
 * {c} placeholders, and static_asserts check at compile time that the rows follow ErrorKind's
 * order. own_message picks a wording by dialect and fills the placeholders from the error's a, b
 * and c numbers, while OS errors take both type and text from the errno held in a. Kinds with no
 * wording make own_message return false, so their text must be built elsewhere. Two setters also
 * record the bytes that UTF-8 and zone key errors report.
 */
#include "errors/error.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

namespace errors {
namespace {

using K = ErrorKind;

// One row per kind. The wordings hold {a}, {b} and {c} where the error's
// numbers go; a report wording of nullptr is the decoder's. Kinds whose
// text needs Python have no wording here (see exception.cpp).
struct Row {
  // Equal to the row's index; rows_in_order checks this for every row.
  K kind;
  // Held as the address of the PyExc_* global, which is a constant expression, while the global's
  // value is only known at run time. A nullptr here makes exception_type fall back to SystemError.
  PyObject* const* type;
  const char* decoder;
  const char* report;
};

// Indexed directly by ErrorKind, so a row added or moved out of order fails the static_assert
// below rather than giving another kind's text.
constexpr Row kRows[] = {
    {K::None, nullptr, nullptr, nullptr},
    {K::PythonSet, nullptr, nullptr, nullptr},
    {K::NoMemory, &PyExc_MemoryError, "out of memory", nullptr},

    {K::DepthExceeded, &PyExc_ValueError, "Depth exceeded maximum", nullptr},
    {K::Unsupported, &PyExc_AttributeError, nullptr, nullptr},
    {K::IntMin, &PyExc_OverflowError, "[MIN] Integer is out of bounds", nullptr},
    {K::TypeTest, &PyExc_TypeError, nullptr, nullptr},
    {K::DictChangedSize, &PyExc_RuntimeError, "dictionary changed size during iteration", nullptr},
    {K::DictKeysChanged, &PyExc_RuntimeError, "dictionary keys changed during iteration", nullptr},
    {K::ListChangedSize, &PyExc_RuntimeError, "list changed size during iteration", nullptr},
    {K::SetChangedSize, &PyExc_RuntimeError, "Set changed size during iteration", nullptr},
    {K::DatetimeRange, &PyExc_ValueError,
     "Datetime cannot be read back: its timestamp is out of range", nullptr},

    {K::NoWriteMethod, &PyExc_TypeError, "Object does not have a .write() method.", nullptr},
    {K::WriteReturnedNone, &PyExc_OSError,
     "write() returned None, expected number of bytes written", nullptr},
    {K::WriteZeroBuffered, &PyExc_OSError, "failed to write the buffered data", nullptr},
    {K::WriteZeroWhole, &PyExc_OSError, "failed to write whole buffer", nullptr},
    {K::WriteTooMuch, &PyExc_OSError, "write() reported more data written than it was given",
     nullptr},
    {K::NonUtf8Text, &PyExc_ValueError, "Tried to write non-utf8 data to a TextIO object.", nullptr},

    {K::Os, &PyExc_OSError, nullptr, nullptr},
    {K::FdMinusOne, &PyExc_ValueError, "fd != -1", nullptr},

    {K::Depth, &PyExc_ValueError, "[DEPTH] Nesting depth exceeded maximum of {b}",
     "Nesting depth {a} exceeded maximum of {b} at offset {c}"},
    {K::StackDepth, &PyExc_ValueError,
     "[DEPTH] Nesting depth {a} exceeds the available stack at offset {c}",
     "Nesting depth {a} exceeds the available stack at offset {c}"},
    {K::StackDepthConverting, &PyExc_ValueError,
     "[DEPTH] Nesting depth {a} exceeds the available stack",
     "Nesting depth {a} exceeds the available stack"},
    {K::NoData, &PyExc_ValueError, "[DATA] Data corrupted at offset {a}", "No data at offset {a}"},
    {K::UnknownTag, &PyExc_ValueError, "[TAG] Unknown tag {a}", "Unknown tag {a}"},
    {K::VarintEnd, &PyExc_ValueError, "[END] Nothing to read at offset: {a}",
     "While parsing var_int - no data to read at offset {a}"},
    {K::VarintLong, &PyExc_ValueError, "[END] Int is too long or data corrupted, offset: {a}",
     "While parsing var_int - int is too long or data corrupted at offset: {a}"},
    {K::FloatShort, &PyExc_ValueError,
     "[FLOAT] Not enough bytes, need {a}, but have only {b} bytes left at offset {c}",
     "Not enough bytes, need {a}, but have only {b} bytes left at offset {c}"},
    {K::StringLong, &PyExc_ValueError,
     "[STRING] Not enough bytes, need {a}, but have only {b} bytes left at offset {c}",
     "Not enough bytes, need {a}, but have only {b} bytes left at offset {c}"},
    {K::StringShort, &PyExc_ValueError,
     "[STRING] Not enough bytes, need {a}, but have only {b} bytes left",
     "Not enough bytes, need {a}, but have only {b} bytes left"},
    {K::BytesShort, &PyExc_ValueError,
     "[BYTES] Not enough bytes, need {a}, but have only {b} bytes left at offset {c}",
     "Not enough bytes, need {a}, but have only {b} bytes left at offset {c}"},
    {K::IntCacheNoIndex, &PyExc_ValueError, "[CACHE] No integer cache index at offset {a}",
     "Expect integer cache index, but nothing to read at offset {a}"},
    {K::FloatCacheNoIndex, &PyExc_ValueError, "[CACHE] No float cache index at offset {a}",
     "Expect float cache index, but nothing to read at offset {a}"},
    {K::StringCacheNoIndex, &PyExc_ValueError, "[CACHE] No string cache index at offset {a}",
     "No string cache index at offset {a}"},
    {K::IntCacheMiss, &PyExc_ValueError,
     "[CACHE] Unexpected integer cache fail: nothing at index {a}",
     "Unexpected integer cache failure - no data at index {a}"},
    {K::FloatCacheMiss, &PyExc_ValueError,
     "[CACHE] Unexpected float cache fail: nothing at index {a}",
     "Unexpected float cache failure - no data at index {a}"},
    {K::StringCacheMiss, &PyExc_ValueError,
     "[CACHE] Unexpected string cache fail: nothing at index {a}",
     "Unexpected string cache failure - no data at index {a}"},
    {K::ExpectFloat, &PyExc_ValueError, "Unexpected type while parsing DateTime, expected Float",
     nullptr},
    {K::ExpectInt, &PyExc_ValueError, "Unexpected type while parsing DateTime, expected Int",
     nullptr},
    {K::ExpectString, &PyExc_ValueError,
     "Unexpected type while parsing DateTimeIana, expected String", nullptr},
    {K::Unparsed, &PyExc_ValueError,
     "[UNPARSED] Corrupt data, finished at offset {a}, but still have {b} bytes unparsed, total "
     "data length {c}\n",
     nullptr},
    {K::InflateCorrupt, &PyExc_OSError, "corrupt deflate stream", nullptr},
    // Payload bytes left after the deflate stream ended. The payload is fed
    // to the inflater as a buffer is written to a sink, and an ended stream
    // takes no more: the payload could not be written whole, hence the words
    // of a short write.
    {K::InflateTrailing, &PyExc_OSError, "failed to write whole buffer", nullptr},
    {K::Utf8, &PyExc_UnicodeDecodeError, nullptr, nullptr},
    {K::ZoneKeyLong, nullptr, nullptr, nullptr},  // zoneinfo's not-found error
};

// Requires as many rows as K::Count and each row's kind equal to its position, which is what lets
// row() index without a search or a bounds check.
constexpr bool rows_in_order() {
  if (std::size(kRows) != static_cast<size_t>(K::Count)) return false;
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<size_t>(kRows[i].kind) != i) return false;
  return true;
}
static_assert(rows_in_order(), "one row per error kind, in the order of ErrorKind");
// The cache setters count on these running in CacheKind's order.
static_assert(static_cast<int>(K::FloatCacheNoIndex) == static_cast<int>(K::IntCacheNoIndex) + 1 &&
              static_cast<int>(K::StringCacheNoIndex) == static_cast<int>(K::IntCacheNoIndex) + 2);
static_assert(static_cast<int>(K::FloatCacheMiss) == static_cast<int>(K::IntCacheMiss) + 1 &&
              static_cast<int>(K::StringCacheMiss) == static_cast<int>(K::IntCacheMiss) + 2);

// Precondition: k is below K::Count, since there is no range check.
const Row& row(K k) noexcept { return kRows[static_cast<size_t>(k)]; }

void append_text(utils::Buffer& out, const char* s) noexcept {
  out.append(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

void append_number(utils::Buffer& out, uint64_t v) noexcept {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(r.ptr - buf));
}

// "{description} (os error {code})".
void os_message(int code, utils::Buffer& out) noexcept {
  // strerror supplies the description, followed by " (os error N)" where N is the code in decimal.
  append_text(out, std::strerror(code));
  append_text(out, " (os error ");
  append_number(out, static_cast<uint64_t>(code));
  append_text(out, ")");
}

// Turns an errno into the matching OSError subclass; any code not listed, including zero, gives
// plain OSError.
PyObject* os_exception_type(int code) noexcept {
  switch (code) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EPIPE: return PyExc_BrokenPipeError;
    case EEXIST: return PyExc_FileExistsError;
    case EAGAIN: return PyExc_BlockingIOError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EINTR: return PyExc_InterruptedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

}  // namespace

// numbers runs first, so if copying the text fails, the NoMemory kind replaces Utf8 rather than
// being overwritten by it. The whole text is kept, with start and end as the bad span's bounds.
Error& Error::utf8(const uint8_t* text, size_t n, size_t start, size_t end) noexcept {
  numbers(ErrorKind::Utf8, start, end, 0);
  if (!bytes.assign(text, n)) set(ErrorKind::NoMemory);
  return *this;
}

// The a slot keeps the full key length while bytes keeps at most shown bytes: with n = 300 and
// shown = 20, a is 300 and 20 bytes are stored. The class is moved into obj for the later
// exception.
Error& Error::zone_key_long(py::Ref cls, const uint8_t* key, uint64_t n, size_t shown) noexcept {
  numbers(ErrorKind::ZoneKeyLong, n, 0, 0);
  obj = std::move(cls);
  if (!bytes.assign(key, n < shown ? static_cast<size_t>(n) : shown)) set(ErrorKind::NoMemory);
  return *this;
}

// Os errors choose by the errno held in a. Rows with no type (None, PythonSet, ZoneKeyLong) give
// SystemError.
PyObject* exception_type(const Error& e) noexcept {
  if (e.kind == K::Os) return os_exception_type(static_cast<int>(e.a));
  PyObject* const* type = row(e.kind).type;
  return type ? *type : PyExc_SystemError;
}

// Appends to out and returns false without touching it when the kind has no wording in the chosen
// dialect.
bool own_message(const Error& e, Dialect d, utils::Buffer& out) noexcept {
  if (e.kind == K::Os) {
    os_message(static_cast<int>(e.a), out);
    return true;
  }
  const Row& r = row(e.kind);
  // Explain uses the report wording when the row has one, else the decoder's. For example,
  // VarintEnd with a = 7 gives "While parsing var_int - no data to read at offset 7" under Explain
  // and "[END] Nothing to read at offset: 7" otherwise.
  const char* text = d == Dialect::Explain && r.report ? r.report : r.decoder;
  if (!text) return false;
  for (const char* p = text; *p; ++p) {
    // The p[1] test stops the scan at the terminator before p[2] is read. Any letter other than a
    // or b selects c.
    if (p[0] == '{' && p[1] && p[2] == '}') {
      append_number(out, p[1] == 'a' ? e.a : p[1] == 'b' ? e.b : e.c);
      // Together with the loop's ++p, this skips the letter and the closing brace.
      p += 2;
    } else {
      out.push(static_cast<uint8_t>(*p));
    }
  }
  return true;
}

}  // namespace errors
