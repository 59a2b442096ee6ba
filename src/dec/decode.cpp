#include "dec/decode.hpp"

#include "dec/into_pyobject.hpp"
#include "dec/walk.hpp"
#include "utils/file.hpp"

namespace dec {
namespace {

// Room for the nodes of a small message, left uninitialised: the tape
// writes each node before it is read. Each node stands for at least one
// byte, so a stream of up to kCount bytes fits.
struct FirstNodes {
  static constexpr size_t kCount = 256;
  FirstNodes() noexcept {}
  union {
    ParsedData nodes[kCount];
  };
};

}  // namespace

bool decode_varint(const uint8_t* data, uint64_t length, uint64_t offset, uint64_t& value,
                   uint64_t& size, utils::Error& err) noexcept {
  NullTracer tracer;
  utils::Arena arena;
  Input<NullTracer> in{data, length, tracer, err, arena};
  return decode_varint(in, offset, 1, value, size);
}

namespace {

bool decode_and_convert(utils::Interp& interp, const uint8_t* data, uint64_t length,
                        uint64_t offset, const options::DecodeLimits& limits, Tape& tape,
                        utils::Arena& arena, utils::Ref& out, uint64_t& end,
                        utils::Error& err) noexcept {
  options::DecodeOptions opt;
  NullTracer tracer;
  Input<NullTracer> in{data, length, tracer, err, arena, utils::Decompressor(interp.zlib())};
  KeepTape keep(tape, offset < length ? length - offset : 0);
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
  return into_pyobject(interp, tape, opt, end, out, err);
}

}  // namespace

bool unpack(utils::Interp& interp, const uint8_t* data, uint64_t length, uint64_t offset,
            const options::DecodeLimits& limits, utils::Ref& out, uint64_t& end,
            utils::Error& err) noexcept {
  size_t held;
  bool ok;
  {
    // A small message's tape is on the stack; a larger one's is sized by
    // KeepTape on the heap.
    FirstNodes first;
    bool small = offset < length && length - offset <= FirstNodes::kCount;
    Tape tape = small ? Tape(first.nodes, FirstNodes::kCount) : Tape();
    utils::Arena arena;
    ok = decode_and_convert(interp, data, length, offset, limits, tape, arena, out, end, err);
    held = tape.capacity() * sizeof(ParsedData) + arena.bytes();
  }
  // A call that needed more than a first block gives it back as it returns.
  if (held > KeepTape::kFirstNodes * sizeof(ParsedData)) utils::give_back();
  return ok;
}

bool unpack_from_file(utils::Interp& interp, int64_t fd, uint64_t offset,
                      const options::DecodeLimits& limits, utils::Ref& out, uint64_t& end,
                      utils::Error& err) noexcept {
  utils::Buffer content;
  if (!utils::read_file(fd, content, err)) return false;
  return unpack(interp, content.data(), content.size(), offset, limits, out, end, err);
}

}  // namespace dec
