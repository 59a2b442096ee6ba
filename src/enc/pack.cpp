#include "enc/pack.hpp"

#include "enc/encode.hpp"
#include "utils/sink.hpp"

namespace enc {
namespace {

// The stream after the version byte: fresh caches, the value at level 1.
template <class Sink>
bool encode_stream(InterpOf interp, Sink& sink, PyObject* data,
                   const options::EncodeLimits& limits, utils::Error& err) {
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

bool pack(PyObject* module, PyObject* data, uint8_t protocol_version,
          const options::EncodeLimits& limits, utils::Ref& out, utils::Error& err) noexcept {
  utils::BytesSink sink;
  if (!sink.put(protocol_version) ||
      !encode_stream(InterpOf(module), sink, data, limits, err)) {
    if (!err) err.set(ErrorKind::NoMemory);
    return false;
  }
  out.reset(sink.take());
  if (!out) err.set(ErrorKind::NoMemory);
  return static_cast<bool>(out);
}

bool pack_to_file(utils::Interp& interp, PyObject* py_file, PyObject* data,
                  uint8_t protocol_version, const options::EncodeLimits& limits,
                  utils::Error& err) noexcept {
  utils::FileSink sink(interp, err);
  if (!sink.open(py_file)) return false;
  // Into the empty buffer: this append cannot fail.
  sink.put(protocol_version);
  return encode_stream(InterpOf(interp), sink, data, limits, err) && sink.finish();
}

bool varint_bytes(uint64_t number, utils::Ref& out, utils::Error& err) noexcept {
  utils::MemSink sink;
  encode_varint(number, sink);
  return to_bytes(sink, out, err);
}

bool float_bytes(utils::Interp& interp, double value, utils::Ref& out, utils::Error& err) noexcept {
  utils::MemSink sink;
  options::Options opt;
  Encoder<utils::MemSink> encoder(InterpOf(interp), sink, opt, options::kEncodeFloatLimits, err);
  if (!encoder.encode_float(value)) return false;
  return to_bytes(sink, out, err);
}

}  // namespace enc
