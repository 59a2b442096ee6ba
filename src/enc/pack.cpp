#include "enc/pack.hpp"

#include "enc/encode.hpp"
#include "utils/sink.hpp"

namespace enc {
namespace {

// The stream after the version byte: fresh caches, the value at level 1.
template <class Sink>
bool encode_stream(Sink& sink, PyObject* data, const options::EncodeLimits& limits,
                   utils::Error& err) {
  options::Options opt;
  Encoder<Sink> encoder(sink, opt, limits, err);
  if (!encoder.encode(data, 1)) {
    // Only the in-memory sink fails without saying why: memory ran out.
    if (!err) err.set(ErrorKind::NoMemory);
    return false;
  }
  if (opt.out_of_memory()) {
    err.set(ErrorKind::NoMemory);
    return false;
  }
  return true;
}

bool to_bytes(utils::MemSink& sink, utils::Ref& out, utils::Error& err) {
  if (sink.failed()) {
    err.set(ErrorKind::NoMemory);
    return false;
  }
  utils::Buffer& b = sink.buffer();
  out.reset(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                      static_cast<Py_ssize_t>(b.size())));
  if (!out) {
    err.python();
    return false;
  }
  return true;
}

}  // namespace

bool pack(PyObject* data, uint8_t protocol_version, const options::EncodeLimits& limits,
          utils::Ref& out, utils::Error& err) noexcept {
  utils::MemSink sink(4096);
  sink.put(protocol_version);
  return encode_stream(sink, data, limits, err) && to_bytes(sink, out, err);
}

bool pack_to_file(PyObject* py_file, PyObject* data, uint8_t protocol_version,
                  const options::EncodeLimits& limits, utils::Error& err) noexcept {
  utils::FileSink sink(err);
  if (!sink.open(py_file)) return false;
  // Into the empty buffer: this append cannot fail.
  sink.put(protocol_version);
  return encode_stream(sink, data, limits, err) && sink.finish();
}

bool varint_bytes(uint64_t number, utils::Ref& out, utils::Error& err) noexcept {
  utils::MemSink sink;
  encode_varint(number, sink);
  return to_bytes(sink, out, err);
}

bool float_bytes(double value, utils::Ref& out, utils::Error& err) noexcept {
  utils::MemSink sink;
  options::Options opt;
  Encoder<utils::MemSink> encoder(sink, opt, options::kEncodeFloatLimits, err);
  if (!encoder.encode_float(value)) return false;
  return to_bytes(sink, out, err);
}

}  // namespace enc
