#include "shadow/explain.hpp"

#include "utils/exception.hpp"
#include "dec/walk.hpp"
#include "utils/sink.hpp"
#include "shadow/tracer.hpp"
#include "utils/file.hpp"
#include "utils/pyapi.hpp"

namespace shadow {

// The explainer's decoder: the plain decoder's walk, tracing into a sink.
// Its steps keep the decoder's names (decode, decode_list, decode_dict,
// decode_cached_int, parse_float...).
template <class Sink>
using Explainer = dec::Walker<Tracer<Sink>, dec::KeepNothing>;

namespace {

// The whole report: frame lines around the walk of one value. False only
// when the sink fails while writing a frame line.
template <class Sink>
bool report(Sink& sink, const uint8_t* data, uint64_t length, uint64_t offset,
            const options::DecodeLimits& limits, utils::Error& err) noexcept {
  Tracer<Sink> tracer(sink, err);
  options::DecodeOptions opt;
  utils::Arena arena;
  dec::KeepNothing keep;
  dec::Input<Tracer<Sink>> in{data, length, tracer, err, arena};
  Explainer<Sink> walker(in, opt, limits, keep);

  if (!tracer.line(1, "Parsing started at offset ", offset, ", total length ", length)) return false;
  uint64_t end = 0;
  dec::ParsedData value;
  if (walker.decode(offset, 1, end, value)) {
    if (!tracer.line(1, "Parsing stopped at offset ", end)) return false;
    if (end < length &&
        !tracer.line(1, "[ERROR] Corrupt data, finished at offset ", end, ", but still have ",
                     length - end, " bytes unparsed, total data length ", length))
      return false;
    return true;
  }
  // An interrupt or exhausted memory ends the call instead of the report.
  if (err.kind == utils::ErrorKind::NoMemory ||
      (err.kind == utils::ErrorKind::PythonSet && utils::fatal_pending()))
    return false;
  utils::Buffer text;
  utils::error_text(err, text);
  err = utils::Error{};
  return tracer.line(1, "[ERROR] Parsing stopped: ", dec::Text{text.data(), text.size()});
}

}  // namespace

bool explains(const uint8_t* data, uint64_t length, uint64_t offset,
              const options::DecodeLimits& limits, utils::Ref& out, utils::Error& err) noexcept {
  utils::MemSink sink;
  if (!report(sink, data, length, offset, limits, err) && !err)
    err.set(utils::ErrorKind::NoMemory);
  if (err) return false;
  if (sink.failed()) {
    err.set(utils::ErrorKind::NoMemory);
    return false;
  }
  utils::Buffer& b = sink.buffer();
  out.reset(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(b.data()),
                                 static_cast<Py_ssize_t>(b.size()), "strict"));
  if (!out) err.python();
  return static_cast<bool>(out);
}

bool explain(utils::Interp& interp, int64_t file_descriptor, PyObject* py_file, uint64_t offset,
             const options::DecodeLimits& limits, utils::Error& err) noexcept {
  utils::FileSink sink(interp, err);
  if (!sink.open(py_file)) return false;
  utils::Buffer content;
  if (!utils::read_file(file_descriptor, content, err)) return false;
  if (!report(sink, content.data(), content.size(), offset, limits, err)) return false;
  return sink.finish();
}

}  // namespace shadow
