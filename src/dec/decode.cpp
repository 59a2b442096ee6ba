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
// fit; else they are built by a second walk. Inline in walk_and_build: a
// small message pays for one frame and one set of arguments.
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
    // The top value's step inline: a lone value that the lone path leaves
    // here (an empty container, a date-time, compressed text) costs no
    // call. Level 1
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

// How a lone scalar at the top fared: read and checked to end the input,
// failed (err set), or left to the walk.
enum class Lone : uint8_t { Read, Failed, Other };

// A scalar alone at the top, the commonest small message, read without the
// walk's set-up: nothing after it can refer back to it, so it makes no cache
// entry, and being one node it needs no tape. Its payload is read by the
// walk's own readers, which fail as they do there; a top value needs no
// depth check either (a limit is at least 1). Left to the walk: containers,
// date-times, cache references (which can only fail here), compressed text,
// and a start at or past the end.
[[gnu::always_inline]] inline Lone read_lone(const uint8_t* data, uint64_t length,
                                             uint64_t offset, ParsedData& node, uint64_t& end,
                                             errors::Error& err) noexcept {
  using constants::Variant;
  using constants::byte;
  if (offset >= length) [[unlikely]]
    return Lone::Other;
  const uint8_t tag = data[offset];
  const uint64_t q = offset + 1;
  constexpr uint32_t level = 1;
  // Whether the value read ends the input.
  auto ended = [&] { return ends_input(end, length, err) ? Lone::Read : Lone::Failed; };
  // The readers' input, made only for a tag with a payload: the tags left
  // to the walk pay for none of it.
  auto with_input = [&](auto read) {
    NullTracer tracer;
    utils::Arena arena;
    Input<NullTracer> in{data, length, tracer, err, arena};
    return read(in) ? ended() : Lone::Failed;
  };
  end = q;
  switch (tag) {
    case byte(Variant::NoneValue): node = ParsedData::scalar(Kind::None); break;
    case byte(Variant::BoolTrue): node = ParsedData::scalar(Kind::True); break;
    case byte(Variant::BoolFalse): node = ParsedData::scalar(Kind::False); break;
    case byte(Variant::FloatZero): node = ParsedData::real(0.0); break;
    case byte(Variant::EmptyString):
      node = ParsedData::text(Kind::String, nullptr, 0, true, 0);
      break;
    case byte(Variant::IntZero): node = ParsedData::integer(0); break;
    case byte(Variant::EmptyBytes): node = ParsedData::scalar(Kind::EmptyBytes); break;
    case constants::kSmallInt.first_tag() ... constants::kSmallInt.last_tag():
      node = ParsedData::integer(constants::small_int_value(tag));
      break;
    case byte(Variant::PositiveInt):
    case byte(Variant::NegativeInt):
      return with_input([&](Input<NullTracer>& in) {
        uint64_t m, n;
        if (!decode_varint(in, q, level, m, n)) return false;
        node = ParsedData::integer(int_value(m, tag == byte(Variant::NegativeInt)));
        end = q + n;
        return true;
      });
    case byte(Variant::Float):
      return with_input([&](Input<NullTracer>& in) {
        double x;
        if (!decode_float(in, q, level, x)) return false;
        node = ParsedData::real(x);
        end = q + 8;
        return true;
      });
    case constants::kPosFloat.first_tag() ... constants::kPosFloat.last_tag():
    case constants::kNegFloat.first_tag() ... constants::kNegFloat.last_tag():
      return with_input([&](Input<NullTracer>& in) {
        double x;
        uint64_t n;
        if (!decode_optimized_float(in, q, tag, level, x, n)) return false;
        node = ParsedData::real(x);
        end = q + n;
        return true;
      });
    case byte(Variant::String):
    case constants::kShortString.first_tag() ... constants::kShortString.last_tag():
      return with_input([&](Input<NullTracer>& in) {
        Text t;
        bool ascii;
        utils::Buffer inflated;  // for compressed text only, which is not read here
        if (!decode_string(in, q, tag, level, t, ascii, end, inflated)) return false;
        node = ParsedData::text(Kind::String, t.p, t.n, ascii, 0);
        return true;
      });
    case byte(Variant::Bytes):
      return with_input([&](Input<NullTracer>& in) {
        Text b;
        if (!decode_bytes(in, q, level, b, end)) return false;
        node = ParsedData::text(Kind::Bytes, b.p, b.n, false, 0);
        return true;
      });
    default: return Lone::Other;
  }
  return ended();
}

// Any other stream: walked, and built from what the walk kept. Inline in
// unpack: a small container pays for one frame, which its set-up needs
// anyway; a lone scalar only for the pushes of its prologue.
[[gnu::always_inline]] inline PyObject* walk_and_build(py::Interp& interp, const uint8_t* data,
                                                       uint64_t length, uint64_t offset,
                                                       options::DecodeLimits limits,
                                                       errors::Error& err) noexcept {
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

}  // namespace

// The pair is made only if every step succeeded, and every step that fails
// sets err: it is the result either way.
PyObject* unpack(py::Interp& interp, const uint8_t* data, uint64_t length, uint64_t offset,
                 options::DecodeLimits limits, errors::Error& err) noexcept {
  {
    ParsedData node;
    uint64_t end;
    switch (read_lone(data, length, offset, node, end, err)) {
      case Lone::Read: return plain_into_pyobject(interp, node, end, err);
      case Lone::Failed: return nullptr;
      case Lone::Other: break;
    }
  }
  return walk_and_build(interp, data, length, offset, limits, err);
}

PyObject* unpack_from_file(py::Interp& interp, int64_t fd, uint64_t offset,
                           options::DecodeLimits limits, errors::Error& err) noexcept {
  utils::Buffer content;
  if (!io::read_file(fd, content, err)) return nullptr;
  return unpack(interp, content.data(), content.size(), offset, limits, err);
}

}  // namespace dec
