#include "enc/pack.hpp"

#include "enc/encode.hpp"
#include "enc/sink.hpp"

namespace enc {
namespace {

// The stream after the version byte: clamped limits, fresh caches, the value
// at level 1.
template <class Sink>
bool encode_stream(Sink& sink, PyObject* data, int32_t max_depth, double float_limit,
                   int32_t string_length_limit, utils::Error& err) {
  options::Options opt(max_depth > 0 ? static_cast<uint32_t>(max_depth) : 0,
                       string_length_limit > 0 ? static_cast<uint64_t>(string_length_limit) : 0,
                       float_limit < 0 ? 0.0 : float_limit);
  Encoder<Sink> encoder(sink, opt, err);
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

bool to_bytes(MemSink& sink, utils::Ref& out, utils::Error& err) {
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

bool pack(PyObject* data, uint8_t protocol_version, int32_t max_depth, double float_limit,
          int32_t string_length_limit, utils::Ref& out, utils::Error& err) noexcept {
  MemSink sink(4096);
  sink.put(protocol_version);
  return encode_stream(sink, data, max_depth, float_limit, string_length_limit, err) &&
         to_bytes(sink, out, err);
}

bool pack_to_file(PyObject* py_file, PyObject* data, uint8_t protocol_version, int32_t max_depth,
                  double float_limit, int32_t string_length_limit, utils::Error& err) noexcept {
  FileSink sink(err);
  if (!sink.open(py_file)) return false;
  // Into the empty buffer: this append cannot fail.
  sink.put(protocol_version);
  return encode_stream(sink, data, max_depth, float_limit, string_length_limit, err) &&
         sink.finish();
}

bool varint_bytes(uint64_t number, utils::Ref& out, utils::Error& err) noexcept {
  MemSink sink;
  encode_varint(number, sink);
  return to_bytes(sink, out, err);
}

bool float_bytes(double value, utils::Ref& out, utils::Error& err) noexcept {
  MemSink sink;
  options::Options opt(1000, 100, 268435455.0);
  Encoder<MemSink> encoder(sink, opt, err);
  if (!encoder.encode_float(value)) return false;
  return to_bytes(sink, out, err);
}

}  // namespace enc
