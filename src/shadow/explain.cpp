#include "shadow/explain.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors/exception.hpp"
#include "dec/walk.hpp"
#include "io/sink.hpp"
#include "shadow/tracer.hpp"
#include "io/file.hpp"
#include "py/pyapi.hpp"

namespace shadow {

// The explainer's decoder: the plain decoder's walk (dec::Walker), tracing
// into a sink; it keeps no tape, as the report is all it gives back.
template <class Sink>
using Explainer = dec::Walker<Tracer<Sink>, dec::KeepNothing>;

namespace {

// The report of explains, written straight into the str that the call
// returns, so that the call holds the report once rather than in a buffer
// and then again as a str. The str grows in place where the allocator can
// (the C library remaps a large block's pages rather than copying them)
// and is cut to length at the end. The report is ASCII unless the stream
// holds non-ASCII text: such a report's UTF-8 is decoded into a str of the
// right kind at the end, and only then is it held twice. Until then the
// str is seen by no one else.
class ReportSink {
 public:
  static constexpr bool calls_python = false;

  ReportSink() noexcept = default;
  ReportSink(const ReportSink&) = delete;
  ReportSink& operator=(const ReportSink&) = delete;
  ~ReportSink() { Py_XDECREF(str_); }

  bool write(const uint8_t* p, size_t n) noexcept {
    if (n > cap_ - size_ && !grow(n)) [[unlikely]]
      return false;
    std::memcpy(data_ + size_, p, n);
    size_ += n;
    return true;
  }
  bool failed() const noexcept { return failed_; }

  // The report as a new reference, or nullptr with a Python exception set.
  PyObject* take() noexcept {
    if (failed_ || !str_) return PyErr_NoMemory();
    if (!ascii(data_, size_)) {
      PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data_),
                                            static_cast<Py_ssize_t>(size_), "strict");
      Py_CLEAR(str_);
      return text;
    }
    if (PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(size_)) < 0) return nullptr;
    return std::exchange(str_, nullptr);
  }

 private:
  // One pass over the finished report rather than a test in every write.
  static bool ascii(const uint8_t* p, size_t n) noexcept {
    uint64_t w = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) w |= utils::load_up_to_8(p + i, 8);
    if (i < n) w |= utils::load_up_to_8(p + i, n - i);
    return (w & 0x8080808080808080ull) == 0;
  }

  [[gnu::noinline]] bool grow(size_t n) noexcept {
    if (failed_) return false;
    size_t cap = std::max<size_t>(cap_ ? cap_ * 2 : kFirst, size_ + n);
    if (cap > static_cast<size_t>(PY_SSIZE_T_MAX) / 2) return fail();
    if (!str_) {
      str_ = PyUnicode_New(static_cast<Py_ssize_t>(cap), 127);
      if (!str_) return fail();
    } else if (PyUnicode_Resize(&str_, static_cast<Py_ssize_t>(cap)) < 0) {
      return fail();
    }
    data_ = static_cast<uint8_t*>(PyUnicode_DATA(str_));
    cap_ = cap;
    return true;
  }
  // Memory runs out: reported once, as MemoryError, by the caller.
  bool fail() noexcept {
    PyErr_Clear();
    failed_ = true;
    return false;
  }
  static constexpr size_t kFirst = 4096;  // more than a short stream's report

  PyObject* str_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool failed_ = false;
};

// The whole report: frame lines around the walk of one value. False only
// when the sink fails while writing a frame line.
template <class Sink>
bool report(Sink& sink, const uint8_t* data, uint64_t length, uint64_t offset,
            const options::DecodeLimits& limits, errors::Error& err) noexcept {
  Tracer<Sink> tracer(sink, err);
  options::DecodeOptions opt;
  utils::Arena arena;
  dec::KeepNothing keep;
  dec::Input<Tracer<Sink>> in{data, length, tracer, err, arena};
  Explainer<Sink> walker(in, opt, limits, keep);

  if (!tracer.template on<Event::Started>(1, offset, length)) return false;
  uint64_t end = 0;
  dec::ParsedData value;
  if (walker.decode(offset, 1, end, value)) {
    if (!tracer.template on<Event::Stopped>(1, end)) return false;
    if (end < length && !tracer.template on<Event::Unparsed>(1, end, length - end, length))
      return false;
    return true;
  }
  // An interrupt or exhausted memory ends the call instead of the report.
  if (err.kind == errors::ErrorKind::NoMemory ||
      (err.kind == errors::ErrorKind::PythonSet && py::fatal_pending()))
    return false;
  utils::Buffer text;
  errors::error_text(err, text);
  if (py::fatal_pending()) {
    err.python();
    return false;
  }
  err = errors::Error{};
  return tracer.template on<Event::StoppedOnError>(1, dec::Text{text.data(), text.size()});
}

}  // namespace

bool explains(const uint8_t* data, uint64_t length, uint64_t offset,
              const options::DecodeLimits& limits, py::Ref& out, errors::Error& err) noexcept {
  ReportSink sink;
  if (!report(sink, data, length, offset, limits, err) && !err)
    err.set(errors::ErrorKind::NoMemory);
  if (err) return false;
  if (sink.failed()) {
    err.set(errors::ErrorKind::NoMemory);
    return false;
  }
  out.reset(sink.take());
  if (!out) err.python();
  return static_cast<bool>(out);
}

bool explain(py::Interp& interp, int64_t file_descriptor, PyObject* py_file, uint64_t offset,
             const options::DecodeLimits& limits, errors::Error& err) noexcept {
  io::FileSink sink(interp, err);
  if (!sink.open(py_file)) return false;
  utils::Buffer content;
  if (!io::read_file(file_descriptor, content, err)) return false;
  if (!report(sink, content.data(), content.size(), offset, limits, err)) return false;
  return sink.finish();
}

}  // namespace shadow
