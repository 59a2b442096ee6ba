/*
 * Turns an Error record into message text and a Python exception class. message() first answers
 * the kinds whose text needs no values and builds errno text for Os. Otherwise it hands off to one
 * of two wordings: the decoder's bracket-tagged lines, or the explain report's lines, which end in
 * a newline. Both read a, b, c and aux with a meaning fixed for each kind, and Msg joins the
 * pieces. exception_type chooses the class from the kind alone, except for Os, whose errno is in
 * a.
 */
#include "utils/error.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace utils {
namespace {

// Concatenates text pieces and decimal numbers.
class Msg {
 public:
  Msg& operator<<(const char* s) {
    out_ += s;
    return *this;
  }
  Msg& operator<<(const std::string& s) {
    out_ += s;
    return *this;
  }
  Msg& operator<<(uint64_t v) {
    // Twenty-four bytes hold any uint64_t, whose largest value has twenty digits. to_chars writes
    // no terminator, so only buf up to r.ptr is appended.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  // Moves the text out and leaves the builder's string moved-from; each Msg here builds one
  // message only.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// aux carries a CacheKind; any value but Int or Float, known or not, reads as "string".
const char* cache_word(uint8_t aux) {
  switch (static_cast<CacheKind>(aux)) {
    case CacheKind::Int: return "integer";
    case CacheKind::Float: return "float";
    default: return "string";
  }
}

// Each kind keeps its numbers in fixed fields. For FloatShort with a = 8, b = 3, c = 120 the text
// is "[FLOAT] Not enough bytes, need 8, but have only 3 bytes left at offset 120".
std::string decoder_message(const Error& e) {
  Msg m;
  switch (e.kind) {
    // This wording prints only b, the maximum. The explain wording also prints the depth reached
    // in a and the offset in c.
    case ErrorKind::Depth: m << "[DEPTH] Nesting depth exceeded maximum of " << e.b; break;
    case ErrorKind::StackDepth:
      m << "[DEPTH] Nesting depth " << e.a << " exceeds the available stack";
      // A nonzero aux drops the offset, in both wordings.
      if (!e.aux) m << " at offset " << e.c;
      break;
    case ErrorKind::NoData: m << "[DATA] Data corrupted at offset " << e.a; break;
    case ErrorKind::UnknownTag: m << "[TAG] Unknown tag " << e.a; break;
    case ErrorKind::VarintEnd: m << "[END] Nothing to read at offset: " << e.a; break;
    case ErrorKind::VarintLong: m << "[END] Int is too long or data corrupted, offset: " << e.a; break;
    case ErrorKind::FloatShort:
      m << "[FLOAT] Not enough bytes, need " << e.a << ", but have only " << e.b
        << " bytes left at offset " << e.c;
      break;
    case ErrorKind::StringLong:
      m << "[STRING] Not enough bytes, need " << e.a << ", but have only " << e.b
        << " bytes left at offset " << e.c;
      break;
    case ErrorKind::StringShort:
      m << "[STRING] Not enough bytes, need " << e.a << ", but have only " << e.b << " bytes left";
      break;
    case ErrorKind::BytesShort:
      m << "[BYTES] Not enough bytes, need " << e.a << ", but have only " << e.b
        << " bytes left at offset " << e.c;
      break;
    case ErrorKind::CacheNoIndex:
      m << "[CACHE] No " << cache_word(e.aux) << " cache index at offset " << e.a;
      break;
    case ErrorKind::CacheMiss:
      m << "[CACHE] Unexpected " << cache_word(e.aux) << " cache fail: nothing at index " << e.a;
      break;
    case ErrorKind::ExpectFloat: m << "Unexpected type while parsing DateTime, expected Float"; break;
    case ErrorKind::ExpectInt: m << "Unexpected type while parsing DateTime, expected Int"; break;
    case ErrorKind::ExpectString:
      m << "Unexpected type while parsing DateTimeIana, expected String";
      break;
    case ErrorKind::Unparsed:
      // The only decoder message that ends in a newline; explain_message returns it unchanged for
      // Unparsed.
      m << "[UNPARSED] Corrupt data, finished at offset " << e.a << ", but still have " << e.b
        << " bytes unparsed, total data length " << e.c << "\n";
      break;
    // Kinds without a case give an empty string.
    default: break;
  }
  return m.take();
}

// Every message this function words itself gets a trailing newline. The DateTime expectation kinds
// and Unparsed reuse the decoder text, and unlisted kinds return empty, with no newline.
std::string explain_message(const Error& e) {
  Msg m;
  switch (e.kind) {
    case ErrorKind::Depth:
      m << "Nesting depth " << e.a << " exceeded maximum of " << e.b << " at offset " << e.c;
      break;
    case ErrorKind::StackDepth:
      m << "Nesting depth " << e.a << " exceeds the available stack";
      if (!e.aux) m << " at offset " << e.c;
      break;
    case ErrorKind::NoData: m << "No data at offset " << e.a; break;
    case ErrorKind::UnknownTag: m << "Unknown tag " << e.a; break;
    case ErrorKind::VarintEnd: m << "While parsing var_int - no data to read at offset " << e.a; break;
    case ErrorKind::VarintLong:
      m << "While parsing var_int - int is too long or data corrupted at offset: " << e.a;
      break;
    case ErrorKind::FloatShort:
    // These three kinds share one text, so this wording does not say whether a float, string or
    // bytes block was short.
    case ErrorKind::StringLong:
    case ErrorKind::BytesShort:
      m << "Not enough bytes, need " << e.a << ", but have only " << e.b << " bytes left at offset "
        << e.c;
      break;
    case ErrorKind::StringShort:
      m << "Not enough bytes, need " << e.a << ", but have only " << e.b << " bytes left";
      break;
    case ErrorKind::CacheNoIndex:
      // Integer and float word the missing index differently from strings, and any other aux value
      // takes the string wording.
      switch (static_cast<CacheKind>(e.aux)) {
        case CacheKind::Int: m << "Expect integer cache index, but nothing to read at offset "; break;
        case CacheKind::Float: m << "Expect float cache index, but nothing to read at offset "; break;
        default: m << "No string cache index at offset "; break;
      }
      m << e.a;
      break;
    case ErrorKind::CacheMiss:
      m << "Unexpected " << cache_word(e.aux) << " cache failure - no data at index " << e.a;
      break;
    case ErrorKind::ExpectFloat:
    case ErrorKind::ExpectInt:
    case ErrorKind::ExpectString:
    case ErrorKind::Unparsed: return decoder_message(e);
    default: return {};
  }
  m << "\n";
  return m.take();
}

}  // namespace

// strerror's text followed by the code, so a code of 13 ends in "(os error 13)". The code is
// printed through Msg's uint64_t overload.
std::string os_message(int code) {
  Msg m;
  m << std::strerror(code) << " (os error " << static_cast<uint64_t>(code) << ")";
  return m.take();
}

// Picks the OSError subclass Python itself uses for each listed errno. Any other code, zero
// included, gives plain OSError.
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

// Decoding faults such as UnknownTag or Depth fall to the default and become ValueError. Memory,
// mutation-during-iteration and write failures get their own classes.
PyObject* exception_type(const Error& e) noexcept {
  switch (e.kind) {
    case ErrorKind::NoMemory: return PyExc_MemoryError;
    case ErrorKind::Unsupported: return PyExc_AttributeError;
    case ErrorKind::IntMin: return PyExc_OverflowError;
    case ErrorKind::TypeTest:
    case ErrorKind::NoWriteMethod: return PyExc_TypeError;
    case ErrorKind::DictChangedSize:
    case ErrorKind::DictKeysChanged:
    case ErrorKind::ListChangedSize:
    case ErrorKind::SetChangedSize: return PyExc_RuntimeError;
    case ErrorKind::WriteReturnedNone:
    case ErrorKind::WriteZeroBuffered:
    case ErrorKind::WriteZeroWhole:
    case ErrorKind::WriteTooMuch:
    case ErrorKind::InflateCorrupt:
    case ErrorKind::InflateTrailing: return PyExc_OSError;
    // The errno sits in e.a, the same field os_message reads.
    case ErrorKind::Os: return os_exception_type(static_cast<int>(e.a));
    case ErrorKind::Utf8: return PyExc_UnicodeDecodeError;
    default: return PyExc_ValueError;
  }
}

// Kinds listed here give the same text in either dialect; only the kinds that fall through depend
// on d.
std::string message(const Error& e, Dialect d) {
  switch (e.kind) {
    case ErrorKind::NoMemory: return "out of memory";
    case ErrorKind::DepthExceeded: return "Depth exceeded maximum";
    case ErrorKind::IntMin: return "[MIN] Integer is out of bounds";
    case ErrorKind::DictChangedSize: return "dictionary changed size during iteration";
    case ErrorKind::DictKeysChanged: return "dictionary keys changed during iteration";
    case ErrorKind::ListChangedSize: return "list changed size during iteration";
    case ErrorKind::SetChangedSize: return "Set changed size during iteration";
    case ErrorKind::DatetimeRange:
      return "Datetime cannot be read back: its timestamp is out of range";
    case ErrorKind::NoWriteMethod: return "Object does not have a .write() method.";
    case ErrorKind::WriteReturnedNone: return "write() returned None, expected number of bytes written";
    case ErrorKind::WriteZeroBuffered: return "failed to write the buffered data";
    case ErrorKind::WriteZeroWhole: return "failed to write whole buffer";
    case ErrorKind::WriteTooMuch: return "write() reported more data written than it was given";
    case ErrorKind::NonUtf8Text: return "Tried to write non-utf8 data to a TextIO object.";
    case ErrorKind::FdMinusOne: return "fd != -1";
    case ErrorKind::InflateCorrupt: return "corrupt deflate stream";
    case ErrorKind::InflateTrailing: return "failed to write whole buffer";
    case ErrorKind::Os: return os_message(static_cast<int>(e.a));
    default: break;
  }
  // Any dialect other than Decoder takes the explain wording.
  return d == Dialect::Decoder ? decoder_message(e) : explain_message(e);
}

}  // namespace utils
