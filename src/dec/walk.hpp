// The one-value step, written once: the plain decoder instantiates it with
// NullTracer, the explainer with its report writer. Both therefore accept the
// same streams, end at the same offsets and fill the caches identically.
// Every step hands back the node it read; what is made of the nodes is the
// caller's policy: the decoder keeps them on a tape, or, walking a checked
// stream a second time, builds the objects from them; the explainer keeps
// nothing.
#pragma once

#include <algorithm>
#include <utility>

#include "dec/parsed_data.hpp"
#include "dec/readers.hpp"
#include "options/limits.hpp"
#include "options/options.hpp"
#include "py/pyapi.hpp"
#include "utils/stack.hpp"

namespace dec {

// What a walk makes of the nodes it reads is its policy's business. Every
// node is offered to keep(), in stream order: each container before its
// elements (a dict by key, value, key, value...), a DateTimeIana before the
// String of its zone key. Date-time components are read for their numbers
// only and are not offered while the policy is paused. A policy that builds
// containers also hears of each one that has elements as it is filled:
// open() before its first element, add() after each element of a list,
// tuple or set, add_key() and add_value() after each key and value of a
// dict (the key announced by next_key()), close() after the last. These
// hooks do nothing unless a policy gives them work.
struct NoBuilding {
  struct Filling {};
  bool open(Filling&, Kind, uint64_t) noexcept { return true; }
  void next_key() noexcept {}
  bool add_key(Filling&) noexcept { return true; }
  bool add_value(Filling&) noexcept { return true; }
  bool add(Filling&) noexcept { return true; }
  bool close(Filling&) noexcept { return true; }
};

// The decoder's first walk over a stream of up to kTapeBytes: every node,
// kept on a tape as long as it has room.
//
// The tape is bounded: a stream of up to kTapeNodes nodes is built from its
// tape, which saves a second walk; a longer one stops filling it, is
// checked to its end all the same, and is then built by a second walk over
// its bytes. A stream longer than kTapeBytes is walked twice without a tape
// (KeepTexts). What a large stream costs beside its objects thus stays
// small, and none of it is memory that the objects will not reuse.
class KeepTape : public NoBuilding {
 public:
  // Inflated texts are kept for the call: for the tape, or for the second
  // walk, which reads them again rather than inflating them again.
  static constexpr bool keeps_texts = true;
  static constexpr size_t kTapeNodes = 4096;  // 64 KiB
  static constexpr uint64_t kTapeBytes = kTapeNodes * sizeof(ParsedData);
  // A stream of up to kTapeBytes takes at most as many steps, each value
  // being one byte at least: the signal check would come, if ever, at the
  // last step. So short a walk makes none; the long ones do.
  static constexpr bool short_walk = true;

  // `most` bounds the nodes of the stream: each stands for one byte at least.
  KeepTape(Tape& tape, uint64_t most) noexcept
      : tape_(tape), room_(static_cast<size_t>(std::min<uint64_t>(most, kTapeNodes))) {}
  // Makes room on the tape for the nodes it takes, before the walk; false
  // when memory ran out.
  bool make_room() noexcept {
    if (!tape_.reserve(room_)) return false;
    next_ = tape_.data();
    limit_ = end_ = next_ + room_;
    return true;
  }
  // One comparison per node: during a pause the limit is the next free
  // node, as it is when the room is used up, and the rare case tells the
  // two apart.
  [[gnu::always_inline]] bool keep(const ParsedData& d) noexcept {
    if (next_ != limit_) [[likely]] {
      *next_++ = d;
      return true;
    }
    if (on_) full_ = true;
    return true;
  }
  bool pause() noexcept {
    limit_ = next_;
    return std::exchange(on_, false);
  }
  void resume(bool was) noexcept {
    on_ = was;
    limit_ = on_ ? end_ : next_;
  }

  // After the walk: puts the kept nodes on the tape, and tells whether it
  // holds the whole stream.
  bool finish() noexcept {
    tape_.commit(static_cast<size_t>(next_ - tape_.data()) - tape_.size());
    return !full_;
  }

 private:
  Tape& tape_;
  const size_t room_;
  ParsedData* next_ = nullptr;   // where the next node goes
  ParsedData* limit_ = nullptr;  // next_ here: paused or full
  ParsedData* end_ = nullptr;    // of the room
  bool on_ = true;
  bool full_ = false;
};

// The explainer's policy: nothing, so its memory does not grow with the
// number of values.
struct KeepNothing : NoBuilding {
  static constexpr bool keeps_texts = false;
  bool keep(const ParsedData&) noexcept { return true; }
  bool pause() noexcept { return false; }
  void resume(bool) noexcept {}
};

// The decoder's first walk over a stream too long for its nodes to fit a
// tape: nothing but the texts it inflates, for the second walk.
struct KeepTexts : KeepNothing {
  static constexpr bool keeps_texts = true;
  static constexpr bool checks_only = true;
};

// A policy that only checks (the first of two walks) says so, and its walk
// then finds only what acceptance and the cache indexes depend on: a
// value's kind, its end, and whether the caches admit it. The values
// themselves are left to the walk that uses them.
template <class Keep>
inline constexpr bool kChecksOnly = requires { requires Keep::checks_only; };

// A policy that builds from a stream a first walk has checked (the second
// of two walks) says so, and takes a reference to a cache entry whose object
// it has made already by take_shared(), before any node is made for it.
template <class Keep>
inline constexpr bool kRereads = requires { requires Keep::rereads; };

// A policy for streams too short to reach a signal check says so (see
// KeepTape), and its walk counts no steps.
template <class Keep>
inline constexpr bool kChecksSignals = !requires { requires Keep::short_walk; };
static_assert(KeepTape::kTapeBytes <= py::SignalCheck::kInterval);

// Lists, tuples and sets are read alike, and their report lines differ by
// kind in their words only: the reader names a list's event, and this turns
// it into the tuple's or the set's, which follow the list's in Event.
template <class Tracer>
struct SequenceTracer {
  static constexpr bool active = Tracer::active;
  Tracer& tracer;
  Kind kind;

  template <Event ListEvent, class... Values>
  bool on(uint32_t level, const Values&... values) noexcept {
    constexpr auto next = [](unsigned n) {
      return static_cast<Event>(static_cast<unsigned>(ListEvent) + n);
    };
    if (kind == Kind::List) return tracer.template on<ListEvent>(level, values...);
    if (kind == Kind::Tuple) return tracer.template on<next(1)>(level, values...);
    return tracer.template on<next(2)>(level, values...);
  }
};
static_assert(static_cast<int>(Kind::Tuple) == static_cast<int>(Kind::List) + 1 &&
              static_cast<int>(Kind::Set) == static_cast<int>(Kind::List) + 2);

template <class Tracer, class Keep>
class Walker {
  using Variant = constants::Variant;
  using ErrorKind = errors::ErrorKind;
  static constexpr bool kValues = !kChecksOnly<Keep>;

 public:
  Walker(Input<Tracer>& in, options::DecodeOptions& opt, const options::DecodeLimits& limits,
         Keep& keep) noexcept
      : in_(in),
        data_(in.data),
        length_(in.length),
        max_depth_(limits.max_depth),
        opt_(opt),
        keep_(keep),
        tr_(in.tracer) {}

  // Decodes the value at p at nesting level `level`: its node, kept as the
  // policy says, and the end of its encoding.
  bool decode(uint64_t p, uint32_t level, uint64_t& end, ParsedData& node) noexcept {
    return level_ok(p, level) && step(p, level, end, node);
  }

  // Whether a value at p may sit at `level`: the depth limit, and the stack
  // for the frames of reading it.
  // Values read in the frame of the level above take no stack of their
  // own (Stack false): only the depth limit is theirs to check.
  template <bool Stack = true>
  bool level_ok(uint64_t p, uint32_t level) noexcept {
    if (max_depth_ && level > max_depth_) [[unlikely]]
      return reported(in_.err.depth(level, max_depth_, p));
    if (Stack && level + chained_ >= utils::kStackCheckFrom && !stack_room()) [[unlikely]]
      return reported(in_.err.stack_depth(level, p));
    return true;
  }

  // A container's elements, all at one level, need that checked once: the
  // first element's check would fail in the same way, before anything else.
  // The report checks at each element, after its "Processed" line.
  template <int Nest = 0>
  [[gnu::always_inline]] bool element(uint64_t p, uint32_t level, uint64_t& end,
                                      ParsedData& node) noexcept {
    if constexpr (Tracer::active) return decode(p, level, end, node);
    return step<Nest>(p, level, end, node);
  }
  template <bool Stack = true>
  bool elements_ok(uint64_t count, uint64_t p, uint32_t level) noexcept {
    if constexpr (Tracer::active) return true;
    return count == 0 || level_ok<Stack>(p, level);
  }

  // The value at p, its level checked. Inlined into the container loops,
  // so that an element that is a leaf costs no call; and with Nest above
  // 0, so is a short list or tuple read there, that many levels down.
  template <int Nest = 0>
  [[gnu::always_inline]] bool step(uint64_t p, uint32_t level, uint64_t& end,
                                   ParsedData& node) noexcept {
    if (kChecksSignals<Keep> && !signals_.tick()) [[unlikely]] {
      in_.err.python();
      return false;
    }
    if (p >= length_) [[unlikely]]
      return reported(in_.err.no_data(p));
    const uint8_t tag = data_[p];
    VANTLO_EVENT(tr_, Event::ValueHeader, level, p, tag, Hex{tag}, level);
    const uint64_t q = p + 1;
    end = q;
    // Every Variant has its case: a new one without it fails the build,
    // whatever the warning flags. The families' ranges end on bytes that
    // name no Variant of their own, which -Wswitch would report, or, were it
    // off, -Wswitch-enum: so it is on, and ignored.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch-enum"
#pragma GCC diagnostic warning "-Wswitch"
#pragma GCC diagnostic ignored "-Wswitch"
    switch (static_cast<Variant>(tag)) {
      case Variant::NoneValue:
        VANTLO_EVENT(tr_, Event::NoneParsed, level);
        return emit(node, ParsedData::scalar(Kind::None));
      case Variant::BoolTrue:
        VANTLO_EVENT(tr_, Event::TrueParsed, level);
        return emit(node, ParsedData::scalar(Kind::True));
      case Variant::BoolFalse:
        VANTLO_EVENT(tr_, Event::FalseParsed, level);
        return emit(node, ParsedData::scalar(Kind::False));
      case Variant::FloatZero:
        VANTLO_EVENT(tr_, Event::FloatZeroParsed, level);
        return emit(node, ParsedData::real(0.0));
      case Variant::EmptyString:
        VANTLO_EVENT(tr_, Event::EmptyStringParsed, level);
        return emit(node, ParsedData::text(Kind::String, nullptr, 0, true, 0));
      case Variant::EmptyList:
        VANTLO_EVENT(tr_, Event::EmptyListParsed, level);
        return emit(node, ParsedData::container(Kind::List, 0));
      case Variant::EmptyTuple:
        VANTLO_EVENT(tr_, Event::EmptyTupleParsed, level);
        return emit(node, ParsedData::container(Kind::Tuple, 0));
      case Variant::EmptySet:
        VANTLO_EVENT(tr_, Event::EmptySetParsed, level);
        return emit(node, ParsedData::container(Kind::Set, 0));
      case Variant::EmptyDict:
        VANTLO_EVENT(tr_, Event::EmptyDictParsed, level);
        return emit(node, ParsedData::container(Kind::Dict, 0));
      case Variant::IntZero:
        VANTLO_EVENT(tr_, Event::IntZeroParsed, level);
        return emit(node, ParsedData::integer(0));
      case Variant::EmptyBytes:
        VANTLO_EVENT(tr_, Event::EmptyBytesParsed, level);
        return emit(node, ParsedData::scalar(Kind::EmptyBytes));
      case Variant::PositiveInt:
      case Variant::NegativeInt: {
        bool negative = tag == byte(Variant::NegativeInt);
        if (negative) {
          VANTLO_EVENT(tr_, Event::NegativeIntFound, level);
        } else {
          VANTLO_EVENT(tr_, Event::PositiveIntFound, level);
        }
        uint64_t m, n;
        if (!decode_varint(in_, q, level, m, n)) return false;
        VANTLO_EVENT(tr_, Event::IntParsed, level, m);
        int64_t v = int_value(m, negative);
        unsigned slot = has_room(opt_.int_count) ? opt_.add_int(v) : 0;
        end = q + n;
        return emit(node, ParsedData::integer(v, slot));
      }
      case Variant::Float: {
        VANTLO_EVENT(tr_, Event::FloatFound, level);
        double x;
        if (!decode_float(in_, q, level, x)) return false;
        end = q + 8;
        return scalar_float(x, level, node);
      }
      case Variant::String:
      case Variant::CompressedString:
        return apart<&Walker::string>(q, tag, level, end, node);
      case Variant::Bytes: {
        VANTLO_EVENT(tr_, Event::BytesFound, level);
        Text b;
        if (!decode_bytes(in_, q, level, b, end)) return false;
        VANTLO_EVENT(tr_, Event::BytesParsed, level, b.n);
        return emit(node, ParsedData::text(Kind::Bytes, b.p, b.n, false, 0));
      }
      case Variant::List:
        VANTLO_EVENT(tr_, Event::ListFound, level);
        return decode_sequence(q, tag, level + 1, end, node, Kind::List);
      case Variant::Tuple:
        VANTLO_EVENT(tr_, Event::TupleFound, level);
        return decode_sequence(q, tag, level + 1, end, node, Kind::Tuple);
      case Variant::Set:
        VANTLO_EVENT(tr_, Event::SetFound, level);
        return decode_sequence(q, tag, level + 1, end, node, Kind::Set);
      case Variant::Dict:
        VANTLO_EVENT(tr_, Event::DictFound, level);
        return apart<&Walker::decode_dict>(q, level + 1, end, node);
      case Variant::DateTime:
      case Variant::DateTimeOffset:
      case Variant::DateTimeIana:
        return apart<&Walker::decode_datetime>(q, tag, level, end, node);
      case Variant::CachedString: return decode_cached<errors::CacheKind::String>(q, level, end, node);
      case Variant::CachedFloat: return decode_cached<errors::CacheKind::Float>(q, level, end, node);
      case Variant::CachedInt: return decode_cached<errors::CacheKind::Int>(q, level, end, node);
      // The families by their ranges, so that every tag takes one jump.
      case constants::kPosFloat.first ... constants::kPosFloat.last():
      case constants::kNegFloat.first ... constants::kNegFloat.last():
        return apart<&Walker::optimized_float>(q, tag, level, end, node);
      case constants::kShortString.first ... constants::kShortString.last():
        return apart<&Walker::string>(q, tag, level, end, node);
      case constants::kSmallInt.first ... constants::kSmallInt.last(): {
        VANTLO_EVENT(tr_, Event::SmallIntFound, level);
        int64_t v = constants::small_int_value(tag);
        VANTLO_EVENT(tr_, Event::SmallIntParsed, level, Signed{v});
        return emit(node, ParsedData::integer(v));
      }
      case constants::kShortTuple.first ... constants::kShortTuple.last():
        VANTLO_EVENT(tr_, Event::TupleFound, level);
        return sequence<Nest>(q, tag, level + 1, end, node, Kind::Tuple);
      case constants::kShortList.first ... constants::kShortList.last():
        VANTLO_EVENT(tr_, Event::ListFound, level);
        return sequence<Nest>(q, tag, level + 1, end, node, Kind::List);
      default: break;
    }
#pragma GCC diagnostic pop
    return reported(in_.err.unknown_tag(tag));
  }

  // A list, tuple or set after its tag; elements at `level`. The walks over
  // a long stream read a short list or tuple that is an element of another
  // in the same frame: a call would cost more than checking a point's two
  // coordinates, or making their floats.
  bool decode_sequence(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end, ParsedData& node,
                       Kind kind) noexcept {
    return read_sequence<kValues && !kRereads<Keep> ? 0 : 1>(q, tag, level, end, node, kind);
  }

 private:
  template <int Nest>
  [[gnu::always_inline]] bool sequence(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end,
                                       ParsedData& node, Kind kind) noexcept {
    if constexpr (Nest > 0) return read_sequence<Nest - 1>(q, tag, level, end, node, kind);
    return decode_sequence(q, tag, level, end, node, kind);
  }

  template <int Nest>
  [[gnu::always_inline]] bool read_sequence(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end,
                                            ParsedData& node, Kind kind) noexcept {
    SequenceTracer<Tracer> tr{tr_, kind};
    uint64_t count, pos = q;
    // The families by name, not through a pointer, so that their tests fold.
    if (kind == Kind::List && constants::kShortList.holds(tag)) {
      VANTLO_EVENT(tr_, Event::ListShort, level);
      count = constants::kShortList.number(tag);
    } else if (kind == Kind::Tuple && constants::kShortTuple.holds(tag)) {
      VANTLO_EVENT(tr_, Event::TupleShort, level);
      count = constants::kShortTuple.number(tag);
    } else {
      VANTLO_EVENT(tr, Event::ListSizeExpected, level, q);
      uint64_t n;
      if (!decode_varint(in_, q, level, count, n)) return false;
      pos += n;
    }
    VANTLO_EVENT(tr, Event::ListExpects, level, count);
    if (!emit(node, ParsedData::container(kind, count))) return false;
    // Read in its parent's frame: a short sequence nested in a walk over a
    // long stream.
    constexpr bool in_parent_frame = (!kValues || kRereads<Keep>) && Nest == 0;
    if (!elements_ok<!in_parent_frame>(count, pos, level)) return false;
    typename Keep::Filling filling;
    if (count && !kept(keep_.open(filling, kind, count))) return false;
    ParsedData d;
    for (uint64_t i = 0; i < count; ++i) {
      VANTLO_EVENT(tr, Event::ListElement, level, i);
      if (!element<Nest>(pos, level, pos, d) || !kept(keep_.add(filling))) return false;
    }
    VANTLO_EVENT(tr, Event::ListDone, level, count);
    end = pos;
    return count == 0 || kept(keep_.close(filling));
  }

 public:
  bool decode_dict(uint64_t q, uint32_t level, uint64_t& end, ParsedData& node) noexcept {
    VANTLO_EVENT(tr_, Event::DictSizeExpected, level, q);
    uint64_t count, n;
    if (!decode_varint(in_, q, level, count, n)) return false;
    uint64_t pos = q + n;
    VANTLO_EVENT(tr_, Event::DictExpects, level, count);
    if (!emit(node, ParsedData::container(Kind::Dict, count))) return false;
    if (!elements_ok(count, pos, level)) return false;
    typename Keep::Filling filling;
    if (count && !kept(keep_.open(filling, Kind::Dict, count))) return false;
    ParsedData d;
    for (uint64_t i = 0; i < count; ++i) {
      VANTLO_EVENT(tr_, Event::DictPair, level, i);
      keep_.next_key();
      if (!element(pos, level, pos, d) || !kept(keep_.add_key(filling)) ||
          !element(pos, level, pos, d) || !kept(keep_.add_value(filling)))
        return false;
    }
    VANTLO_EVENT(tr_, Event::DictDone, level, count);
    end = pos;
    return count == 0 || kept(keep_.close(filling));
  }

  // References into the three caches (CachedInt, CachedFloat, CachedString).
  template <errors::CacheKind K>
  [[gnu::always_inline]] bool decode_cached(uint64_t q, uint32_t level, uint64_t& end,
                                            ParsedData& node) noexcept {
    constexpr bool is_int = K == errors::CacheKind::Int, is_float = K == errors::CacheKind::Float;
    constexpr Event found = is_int     ? Event::IntCacheFound
                            : is_float ? Event::FloatCacheFound
                                       : Event::StringCacheFound;
    constexpr Event requested = is_int     ? Event::IntCacheIndex
                                : is_float ? Event::FloatCacheIndex
                                           : Event::StringCacheIndex;
    VANTLO_EVENT(tr_, found, level, q);
    unsigned count = is_int ? opt_.int_count : is_float ? opt_.float_count : opt_.string_count;
    if (q >= length_) return in_.fail(in_.err.cache_no_index(K, q));
    unsigned i = data_[q];
    VANTLO_EVENT(tr_, requested, level, i);
    if (i >= count) return in_.fail(in_.err.cache_miss(K, i));
    end = q + 1;
    constexpr Kind kind = is_int ? Kind::Int : is_float ? Kind::Float : Kind::String;
    if constexpr (kRereads<Keep>) {
      // The first walk marked every entry a reference reads. An entry
      // whose object is made already is all the builder needs.
      if (keep_.take_shared(K, i)) {
        node = ParsedData::scalar(kind);
        return true;
      }
    } else {
      opt_.mark_referenced(static_cast<unsigned>(K), i);
    }
    if constexpr (!kValues) {
      return emit(node, ParsedData::scalar(kind));
    } else if constexpr (K == errors::CacheKind::Int) {
      int64_t v = opt_.int_cache[i];
      VANTLO_EVENT(tr_, Event::IntCacheHit, level, i, Signed{v});
      return emit(node, ParsedData::integer(v, i + 1));
    } else if constexpr (K == errors::CacheKind::Float) {
      double v = opt_.float_cache[i];
      VANTLO_EVENT(tr_, Event::FloatCacheHit, level, i, Real{v});
      return emit(node, ParsedData::real(v, Kind::Float, 0, i + 1));
    } else {
      const options::CachedText& t = opt_.string_cache[i];
      VANTLO_EVENT(tr_, Event::StringCacheHit, level, i, Text{t.data, t.size});
      return emit(node, ParsedData::text(Kind::String, t.data, t.size, t.ascii, i + 1));
    }
  }

  // The timestamp of a date-time: one whole value at p that must be a Float.
  bool parse_float(uint64_t p, uint32_t level, double& ts, uint64_t& end) noexcept {
    ParsedData d;
    if (!component(p, level, end, d)) return false;
    ts = d.f;
    return d.kind() == Kind::Float ? true : fail(ErrorKind::ExpectFloat);
  }

 private:
  // The report's step calls these reads out of line. That step's frame is
  // taken at every level of nesting, and the strings, dicts and date-times
  // that it would otherwise inline would cut how deep a report can go. The
  // plain decoder's step stays as the compiler makes it.
  template <auto Read, class... Args>
  [[gnu::always_inline]] bool apart(Args&&... args) noexcept {
    if constexpr (Tracer::active) return out_of_line<Read>(std::forward<Args>(args)...);
    return (this->*Read)(std::forward<Args>(args)...);
  }
  template <auto Read, class... Args>
  [[gnu::noinline]] bool out_of_line(Args&&... args) noexcept {
    return (this->*Read)(std::forward<Args>(args)...);
  }

  bool string(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end, ParsedData& node) noexcept {
    VANTLO_EVENT(tr_, Event::StringFound, level);
    Text t;
    bool ascii;
    utils::Buffer inflated;
    if (!decode_string(in_, q, tag, level, t, ascii, end, inflated)) return false;
    VANTLO_EVENT(tr_, Event::StringParsed, level, t.n);
    unsigned slot = has_room(opt_.string_count) ? opt_.add_string(t.p, t.n, ascii) : 0;
    // An inflated text lives as long as something points to it: a kept
    // node or a later walk, a cache entry, or a date-time's report line
    // about its key.
    bool used_later = Keep::keeps_texts || slot || components_ > 0;
    if (inflated.data() && used_later && !in_.arena.adopt(inflated))
      return fail(ErrorKind::NoMemory);
    return emit(node, ParsedData::text(Kind::String, t.p, t.n, ascii, slot));
  }

  // The commonest number of all: inlined into the plain decoder's loops.
  [[gnu::always_inline]] bool optimized_float(uint64_t q, uint8_t tag, uint32_t level,
                                              uint64_t& end, ParsedData& node) noexcept {
    VANTLO_EVENT(tr_, Event::OptimizedFloatFound, level);
    double x;
    uint64_t n;
    if constexpr (!kValues) {
      // A scaled integer over a power of ten is always finite, so always
      // admitted: its length is all there is to find, and 0.0 stands in.
      if (!skip_varint(in_, q, level, n)) return false;
      end = q + n;
      if (has_room(opt_.float_count)) opt_.add_float(0.0);
      return emit(node, ParsedData::scalar(Kind::Float));
    }
    if (!decode_optimized_float(in_, q, tag, level, x, n)) return false;
    end = q + n;
    return scalar_float(x, level, node);
  }

  [[gnu::always_inline]] bool scalar_float(double x, uint32_t level, ParsedData& node) noexcept {
    VANTLO_EVENT(tr_, Event::FloatParsed, level, Real{x});
    unsigned slot = has_room(opt_.float_count) ? opt_.add_float(x) : 0;
    return emit(node, ParsedData::real(x, Kind::Float, 0, slot));
  }

  bool decode_datetime(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end,
                       ParsedData& node) noexcept {
    if (tag == byte(Variant::DateTime)) {
      VANTLO_EVENT(tr_, Event::DateTimeFound, level);
    } else if (tag == byte(Variant::DateTimeOffset)) {
      VANTLO_EVENT(tr_, Event::DateTimeOffsetFound, level);
    } else {
      VANTLO_EVENT(tr_, Event::DateTimeIanaFound, level);
    }
    // Components sit at the date-time's own level, so a chain of date-times
    // nests without deepening the level: count it for the stack guard.
    ++chained_;
    bool ok = datetime_components(q, tag, level, end, node);
    --chained_;
    return ok;
  }

  bool datetime_components(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end,
                           ParsedData& node) noexcept {
    double ts;
    uint64_t e1;
    if (!parse_float(q, level, ts, e1)) return false;
    if (tag == byte(Variant::DateTime)) {
      VANTLO_EVENT(tr_, Event::DateTimeParsed, level, Real{ts});
      end = e1;
      return emit(node, ParsedData::real(ts, Kind::DateTime));
    }
    ParsedData d;
    if (tag == byte(Variant::DateTimeOffset)) {
      VANTLO_EVENT(tr_, Event::OffsetExpected, level, Real{ts});
      if (!component(e1, level, end, d)) return false;
      if (d.kind() != Kind::Int) return fail(ErrorKind::ExpectInt);
      VANTLO_EVENT(tr_, Event::DateTimeOffsetParsed, level, Real{ts}, Signed{d.i});
      return emit(node, ParsedData::real(ts, Kind::DateTimeOffset, ParsedData::offset_bits(d.i)));
    }
    VANTLO_EVENT(tr_, Event::ZoneExpected, level, Real{ts});
    if (!component(e1, level, end, d)) return false;
    if (d.kind() != Kind::String) return fail(ErrorKind::ExpectString);
    VANTLO_EVENT(tr_, Event::DateTimeIanaParsed, level, Real{ts}, Text{d.data, d.n()});
    // The key's String node follows the date-time's on the tape.
    return emit(node, ParsedData::real(ts, Kind::DateTimeIana)) && keep(d);
  }

  // A date-time component: decoded in full, offered to the caches, and not
  // kept.
  bool component(uint64_t p, uint32_t level, uint64_t& end, ParsedData& d) noexcept {
    bool was = keep_.pause();
    ++components_;
    bool ok = decode(p, level, end, d);
    --components_;
    keep_.resume(was);
    return ok;
  }

  // Whether a cache may still take a value. The check asks before it
  // works out whether the value is one a cache admits, which it needs for
  // nothing else: past the first 255 of a kind, where most of a long
  // stream's values are, an offer then costs one comparison. The other
  // walks offer at once (the offer sees a full cache), which costs a small
  // message less.
  [[gnu::always_inline]] static bool has_room(unsigned count) noexcept {
    return kValues || count < options::kMaxEntries;
  }

  // The node a step produced: handed back, and kept as the policy says.
  [[gnu::always_inline]] bool emit(ParsedData& node, const ParsedData& d) noexcept {
    if constexpr (!kValues) {
      // All a check reads of a node is its kind (a date-time's components).
      node = ParsedData::scalar(d.kind());
      return keep(node);
    }
    node = d;
    return keep(d);
  }
  [[gnu::always_inline]] bool keep(const ParsedData& d) noexcept { return kept(keep_.keep(d)); }
  // A policy that fails sets the error, or leaves it to be memory.
  [[gnu::always_inline]] bool kept(bool ok) noexcept {
    if (ok) [[likely]]
      return true;
    return in_.err ? false : fail(ErrorKind::NoMemory);
  }

  // A report that goes to Python code may call it from any line, so its
  // walk keeps the stack a Python callback needs, with room for the frames
  // of writing the line.
  bool stack_room() noexcept {
    if constexpr (Tracer::calls_python) return guard_.room_for_python(kLineFrames);
    return guard_.room();
  }
  static constexpr uintptr_t kLineFrames = 4096;

  bool fail(ErrorKind k) noexcept { return in_.fail(k); }
  // The dispatcher's own failures, which the report shows where they happen.
  bool reported(errors::Error& e) noexcept {
    if constexpr (Tracer::active) tr_.error_line(e);
    return false;
  }

  Input<Tracer>& in_;
  // Read on every step: kept here rather than behind the references.
  const uint8_t* const data_;
  const uint64_t length_;
  const uint32_t max_depth_;
  options::DecodeOptions& opt_;
  Keep& keep_;
  Tracer& tr_;
  utils::StackGuard guard_;
  py::SignalCheck signals_;
  uint32_t chained_ = 0;
  uint32_t components_ = 0;  // date-time components being read
};

}  // namespace dec
