#include "enc/pack.hpp"

#include "enc/encode.hpp"
#include "io/sink.hpp"

namespace enc {
namespace {

// The stream after the version byte: fresh caches, the value at level 1.
template <class Sink>
bool encode_stream(InterpOf interp, Sink& sink, PyObject* data,
                   const options::EncodeLimits& limits, errors::Error& err) {
  options::Options opt;
  Encoder<Sink> encoder(interp, sink, opt, limits, err);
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

bool to_bytes(io::MemSink& sink, py::Ref& out, errors::Error& err) {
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

bool pack(PyObject* module, PyObject* data, uint8_t protocol_version,
          const options::EncodeLimits& limits, py::Ref& out, errors::Error& err) noexcept {
  io::BytesSink sink;
  if (!sink.put(protocol_version) ||
      !encode_stream(InterpOf(module), sink, data, limits, err)) {
    if (!err) err.set(ErrorKind::NoMemory);
    return false;
  }
  out.reset(sink.take());
  if (!out) err.set(ErrorKind::NoMemory);
  return static_cast<bool>(out);
}

bool pack_to_file(py::Interp& interp, PyObject* py_file, PyObject* data,
                  uint8_t protocol_version, const options::EncodeLimits& limits,
                  errors::Error& err) noexcept {
  io::FileSink sink(interp, err);
  if (!sink.open(py_file)) return false;
  // Into the empty buffer: this append cannot fail.
  sink.put(protocol_version);
  return encode_stream(InterpOf(interp), sink, data, limits, err) && sink.finish();
}

bool varint_bytes(uint64_t number, py::Ref& out, errors::Error& err) noexcept {
  io::MemSink sink;
  encode_varint(number, sink);
  return to_bytes(sink, out, err);
}

bool float_bytes(py::Interp& interp, double value, py::Ref& out, errors::Error& err) noexcept {
  io::MemSink sink;
  options::Options opt;
  Encoder<io::MemSink> encoder(InterpOf(interp), sink, opt, options::kEncodeFloatLimits, err);
  if (!encoder.encode_float(value)) return false;
  return to_bytes(sink, out, err);
}

}  // namespace enc
