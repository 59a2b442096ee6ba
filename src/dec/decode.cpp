#include "dec/decode.hpp"

#include "dec/into_pyobject.hpp"
#include "dec/walk.hpp"
#include "io/file.hpp"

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
                   uint64_t& size, errors::Error& err) noexcept {
  NullTracer tracer;
  utils::Arena arena;
  Input<NullTracer> in{data, length, tracer, err, arena};
  return decode_varint(in, offset, 1, value, size);
}

namespace {

// Inflated texts beyond this are handed back to the system as the call
// returns, rather than kept by the allocator for reuse.
constexpr size_t kGiveBackFrom = size_t{16} << 20;

// A value must end where the input ends.
bool ends_input(uint64_t end, uint64_t length, errors::Error& err) noexcept {
  if (end == length) return true;
  err.unparsed(end, length);
  return false;
}

// A stream too long for a tape: checked by a first walk that keeps no
// nodes, built by a second.
[[gnu::noinline]] bool decode_long(py::Interp& interp, Input<NullTracer>& in, uint64_t offset,
                                   const options::DecodeLimits& limits, py::Ref& out,
                                   uint64_t& end, errors::Error& err) noexcept {
  options::DecodeOptions opt;
  KeepTexts check;
  Walker<NullTracer, KeepTexts> walker(in, opt, limits, check);
  ParsedData top;
  if (!walker.decode(offset, 1, end, top) || !ends_input(end, in.length, err)) return false;
  return build_from_walk(interp, in, opt, offset, limits, end, out, err);
}

// The whole stream is checked first, so that a damaged one makes no object.
// A stream short enough keeps its nodes on a tape meanwhile (a small
// message's on the stack), and the objects are built from there if they all
// fit; else they are built by a second walk. Inline in unpack: a small
// message pays for one frame and one set of arguments.
[[gnu::always_inline]] inline bool decode_and_build(py::Interp& interp, Input<NullTracer>& in,
                                                    uint64_t offset,
                                                    const options::DecodeLimits& limits,
                                                    py::Ref& out, uint64_t& end,
                                                    errors::Error& err) noexcept {
  const uint64_t most = offset < in.length ? in.length - offset : 0;
  if (most > KeepTape::kTapeBytes) return decode_long(interp, in, offset, limits, out, end, err);
  options::DecodeOptions opt;
  FirstNodes first;
  Tape tape = most <= FirstNodes::kCount ? Tape(first.nodes, FirstNodes::kCount) : Tape();
  KeepTape keep(tape, most);
  if (!keep.make_room()) {
    err.set(errors::ErrorKind::NoMemory);
    return false;
  }
  {
    Walker<NullTracer, KeepTape> walker(in, opt, limits, keep);
    ParsedData top;
    // The top value's step inline: a lone scalar costs no call. Level 1
    // needs none of decode()'s checks: a depth limit is at least 1, and
    // the stack is looked at only from a deeper level.
    static_assert(utils::kStackCheckFrom > 1);
    if (!walker.step(offset, 1, end, top)) return false;
  }
  if (!ends_input(end, in.length, err)) return false;
  if (keep.finish()) {
    if (tape.size() == 1) return lone_into_pyobject(interp, tape, opt, end, out, err);
    return into_pyobject(interp, tape, opt, end, out, err);
  }
  tape.reset();
  return build_from_walk(interp, in, opt, offset, limits, end, out, err);
}

}  // namespace

// The pair is made only if every step succeeded, and every step that fails
// sets err: it is the result either way.
PyObject* unpack(py::Interp& interp, const uint8_t* data, uint64_t length, uint64_t offset,
                 options::DecodeLimits limits, errors::Error& err) noexcept {
  py::Ref out;
  size_t held;
  {
    NullTracer tracer;
    utils::Arena arena;
    Input<NullTracer> in{data, length, tracer, err, arena, utils::Decompressor(interp.zlib())};
    uint64_t end;
    decode_and_build(interp, in, offset, limits, out, end, err);
    held = arena.bytes();
  }
  if (held > kGiveBackFrom) utils::give_back();
  return out.release();
}

PyObject* unpack_from_file(py::Interp& interp, int64_t fd, uint64_t offset,
                           options::DecodeLimits limits, errors::Error& err) noexcept {
  utils::Buffer content;
  if (!io::read_file(fd, content, err)) return nullptr;
  return unpack(interp, content.data(), content.size(), offset, limits, err);
}

}  // namespace dec
