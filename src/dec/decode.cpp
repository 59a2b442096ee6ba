#include "dec/decode.hpp"

#include "dec/into_pyobject.hpp"
#include "dec/walk.hpp"
#include "utils/file.hpp"

namespace dec {

bool decode_varint(const uint8_t* data, uint64_t length, uint64_t offset, uint64_t& value,
                   uint64_t& size, utils::Error& err) noexcept {
  NullTracer tracer;
  utils::Arena arena;
  Input<NullTracer> in{data, length, tracer, err, arena};
  return decode_varint(in, offset, 1, value, size);
}

bool unpack(utils::Interp& interp, const uint8_t* data, uint64_t length, uint64_t offset,
            const options::DecodeLimits& limits, utils::Ref& out, uint64_t& end,
            utils::Error& err) noexcept {
  options::DecodeOptions opt;
  NullTracer tracer;
  utils::Arena arena;
  Input<NullTracer> in{data, length, tracer, err, arena};
  // Every node stands for at least one tag byte; a third of the input covers
  // typical streams without regrowing, and untouched room costs no pages.
  Tape tape(offset < length ? (length - offset) / 3 + 16 : 16);
  KeepTape keep(tape);
  Walker<NullTracer, KeepTape> walker(in, opt, limits, keep);
  ParsedData top;
  if (!walker.decode(offset, 1, end, top)) return false;
  if (end < length) {
    err.unparsed(end, length);
    return false;
  }
  if (tape.failed()) {
    err.set(utils::ErrorKind::NoMemory);
    return false;
  }
  return into_pyobject(interp, tape, end, out, err);
}

bool unpack_from_file(utils::Interp& interp, int64_t fd, uint64_t offset,
                      const options::DecodeLimits& limits, utils::Ref& out, uint64_t& end,
                      utils::Error& err) noexcept {
  utils::Buffer content;
  if (!utils::read_file(fd, content, err)) return false;
  return unpack(interp, content.data(), content.size(), offset, limits, out, end, err);
}

}  // namespace dec
