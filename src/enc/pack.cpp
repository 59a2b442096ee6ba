#include "enc/pack.hpp"

#include "enc/encode.hpp"
#include "io/sink.hpp"

namespace enc {
namespace {

// The stream after the version byte: fresh caches, the value at level 1.
template <class Caches, class Sink>
bool encode_stream(InterpOf interp, Sink& sink, PyObject* data,
                   const options::EncodeLimits& limits, errors::Error& err) {
  Caches opt;
  Encoder<Sink, Caches> encoder(interp, sink, opt, limits, err);
  // The top level passes every depth limit and needs no stack check.
  if (!encoder.dispatch(data, 1)) {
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

// A value that holds no others: alone in a message, it is written the same
// with or without caches, and a small message skips setting them up. By the
// type's flags, which take int, bool, str and bytes at once: a subclass of
// one of them fails in the dispatch all the same.
bool lone_scalar(PyObject* v) noexcept {
  PyTypeObject* t = Py_TYPE(v);
  return PyType_FastSubclass(t, Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS |
                                    Py_TPFLAGS_BYTES_SUBCLASS) ||
         t == &PyFloat_Type || v == Py_None;
}

// Out of line, so that the frame of a lone scalar does not hold the caches.
template <class Caches>
[[gnu::noinline]] bool pack_with(PyObject* module, PyObject* data, uint8_t protocol_version,
                                 const options::EncodeLimits& limits, py::Ref& out,
                                 errors::Error& err) noexcept {
  io::BytesSink sink(protocol_version);
  if (!encode_stream<Caches>(InterpOf(module), sink, data, limits, err)) {
    if (!err) err.set(ErrorKind::NoMemory);
    return false;
  }
  out.reset(sink.take());
  if (!out) err.set(ErrorKind::NoMemory);
  return static_cast<bool>(out);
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
  if (lone_scalar(data))
    return pack_with<options::NoCaches>(module, data, protocol_version, limits, out, err);
  return pack_with<options::Options>(module, data, protocol_version, limits, out, err);
}

bool pack_to_file(py::Interp& interp, PyObject* py_file, PyObject* data,
                  uint8_t protocol_version, const options::EncodeLimits& limits,
                  errors::Error& err) noexcept {
  io::FileSink sink(interp, err);
  if (!sink.open(py_file)) return false;
  // Into the empty buffer: this append cannot fail.
  sink.put(protocol_version);
  return encode_stream<options::Options>(InterpOf(interp), sink, data, limits, err) &&
         sink.finish();
}

bool varint_bytes(uint64_t number, py::Ref& out, errors::Error& err) noexcept {
  io::MemSink sink;
  encode_varint(number, sink);
  return to_bytes(sink, out, err);
}

bool float_bytes(py::Interp& interp, double value, py::Ref& out, errors::Error& err) noexcept {
  io::MemSink sink;
  options::NoCaches opt;
  Encoder<io::MemSink, options::NoCaches> encoder(InterpOf(interp), sink, opt,
                                                  options::kEncodeFloatLimits, err);
  if (!encoder.encode_float(value)) return false;
  return to_bytes(sink, out, err);
}

}  // namespace enc
