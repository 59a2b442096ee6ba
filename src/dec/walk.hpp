// The one-value step, written once: the plain decoder instantiates it with
// NullTracer, the explainer with its report writer. Both therefore accept the
// same streams, end at the same offsets and fill the caches identically.
#pragma once

#include "dec/parsed_data.hpp"
#include "dec/readers.hpp"
#include "options/options.hpp"
#include "utils/pyapi.hpp"
#include "utils/stack.hpp"

namespace dec {

template <class Tracer>
class Walker {
  using Variant = constants::Variant;
  using ErrorKind = utils::ErrorKind;

 public:
  Walker(Input<Tracer>& in, options::DecodeOptions& opt, Tape& tape) noexcept
      : in_(in), opt_(opt), tape_(tape), tr_(in.tracer) {}

  // Decodes the value at p at nesting level `level`, appending it to the tape.
  bool decode(uint64_t p, uint32_t level, uint64_t& end) noexcept {
    if (opt_.max_depth && level > opt_.max_depth) [[unlikely]]
      return reported(in_.err.depth(level, opt_.max_depth, p));
    if (level + chained_ >= utils::kStackCheckFrom && !stack_room()) [[unlikely]]
      return reported(in_.err.stack_depth(level, p));
    if (!signals_.tick()) [[unlikely]] {
      in_.err.python();
      return false;
    }
    if (p >= in_.length) [[unlikely]]
      return reported(in_.err.no_data(p));
    const uint8_t tag = in_.data[p];
    if constexpr (Tracer::active) {
      if (!tr_.header(p, tag, level)) return false;
    }
    const uint64_t q = p + 1;
    end = q;
    switch (tag) {
      case byte(Variant::NoneValue):
        VANTLO_TRACE(tr_, level, "None object parsed.");
        return push(ParsedData::scalar(Kind::None));
      case byte(Variant::BoolTrue):
        VANTLO_TRACE(tr_, level, "Boolean True parsed.");
        return push(ParsedData::scalar(Kind::True));
      case byte(Variant::BoolFalse):
        VANTLO_TRACE(tr_, level, "Boolean False parsed.");
        return push(ParsedData::scalar(Kind::False));
      case byte(Variant::FloatZero):
        VANTLO_TRACE(tr_, level, "Float zero 0.0 parsed.");
        return push(ParsedData::real(0.0));
      case byte(Variant::EmptyString):
        VANTLO_TRACE(tr_, level, "Empty string '' parsed.");
        return push(ParsedData::text(Kind::String, nullptr, 0, true, 0));
      case byte(Variant::EmptyList):
        VANTLO_TRACE(tr_, level, "Empty list [] parsed.");
        return push(ParsedData::container(Kind::List, 0));
      case byte(Variant::EmptyTuple):
        VANTLO_TRACE(tr_, level, "Empty tuple (,) parsed.");
        return push(ParsedData::container(Kind::Tuple, 0));
      case byte(Variant::EmptySet):
        VANTLO_TRACE(tr_, level, "Empty set parsed.");
        return push(ParsedData::container(Kind::Set, 0));
      case byte(Variant::EmptyDict):
        VANTLO_TRACE(tr_, level, "Empty dict parsed.");
        return push(ParsedData::container(Kind::Dict, 0));
      case byte(Variant::IntZero):
        VANTLO_TRACE(tr_, level, "Integer zero 0 parsed.");
        return push(ParsedData::integer(0));
      case byte(Variant::EmptyBytes):
        VANTLO_TRACE(tr_, level, "Empty bytes b'' parsed.");
        return push(ParsedData::scalar(Kind::EmptyBytes));
      case byte(Variant::PositiveInt):
      case byte(Variant::NegativeInt): {
        bool negative = tag == byte(Variant::NegativeInt);
        VANTLO_TRACE(tr_, level,
                     negative ? "Negative integer tag found, attempting to parse it"
                              : "Positive integer tag found, attempting to parse it");
        uint64_t m, n;
        if (!decode_varint(in_, q, level, m, n)) return false;
        VANTLO_TRACE(tr_, level, "Integer=", m, " parsed, pushing to cache");
        int64_t v = static_cast<int64_t>(negative ? 0 - m : m);
        opt_.add_int(v);
        end = q + n;
        return push(ParsedData::integer(v));
      }
      case byte(Variant::Float): {
        VANTLO_TRACE(tr_, level, "Float tag found, attempting to parse it");
        double x;
        if (!decode_float(in_, q, level, x)) return false;
        end = q + 8;
        return pushed_float(x, level);
      }
      case byte(Variant::String):
      case byte(Variant::CompressedString):
        return string(q, tag, level, end);
      case byte(Variant::Bytes): {
        VANTLO_TRACE(tr_, level, "Bytes tag found, attempting to parse it");
        Text b;
        if (!decode_bytes(in_, q, level, b, end)) return false;
        VANTLO_TRACE(tr_, level, "Bytes with len=", b.n, " parsed");
        return push(ParsedData::text(Kind::Bytes, b.p, b.n, false, 0));
      }
      case byte(Variant::List):
        VANTLO_TRACE(tr_, level, "List tag found, attempting to parse it");
        return decode_list(q, tag, level + 1, end, Kind::List, "List");
      case byte(Variant::Tuple):
        VANTLO_TRACE(tr_, level, "Tuple tag found, attempting to parse it");
        return decode_tuple(q, tag, level + 1, end);
      case byte(Variant::Set):
        VANTLO_TRACE(tr_, level, "Set tag found, attempting to parse it");
        return decode_set(q, level + 1, end);
      case byte(Variant::Dict):
        VANTLO_TRACE(tr_, level, "Dict tag found, attempting to parse it");
        return decode_dict(q, level + 1, end);
      case byte(Variant::DateTime):
      case byte(Variant::DateTimeOffset):
      case byte(Variant::DateTimeIana):
        return decode_datetime(q, tag, level, end);
      case byte(Variant::CachedString): return decode_cached_string(q, level, end);
      case byte(Variant::CachedFloat): return decode_cached_float(q, level, end);
      case byte(Variant::CachedInt): return decode_cached_int(q, level, end);
      default: break;
    }
    if (constants::kPosFloat.holds(tag) || constants::kNegFloat.holds(tag)) {
      VANTLO_TRACE(tr_, level, "Optimized float tag found, attempting to parse it");
      double x;
      uint64_t n;
      if (!decode_optimized_float(in_, q, tag, level, x, n)) return false;
      end = q + n;
      return pushed_float(x, level);
    }
    if (constants::kShortString.holds(tag))
      return string(q, tag, level, end);
    if (constants::kSmallInt.holds(tag)) {
      VANTLO_TRACE(tr_, level, "Optimized int tag found, attempting to parse it");
      int64_t v = constants::small_int_value(tag);
      VANTLO_TRACE(tr_, level, "Integer=", Signed{v}, " parsed");
      return push(ParsedData::integer(v));
    }
    if (constants::kShortTuple.holds(tag)) {
      VANTLO_TRACE(tr_, level, "Tuple tag found, attempting to parse it");
      return decode_tuple(q, tag, level + 1, end);
    }
    if (constants::kShortList.holds(tag)) {
      VANTLO_TRACE(tr_, level, "List tag found, attempting to parse it");
      return decode_list(q, tag, level + 1, end, Kind::List, "List");
    }
    return reported(in_.err.unknown_tag(tag));
  }

  // Lists (tags 14, 81..90) and, through decode_set, sets; elements at `level`.
  bool decode_list(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end, Kind kind,
                   const char* name) noexcept {
    uint64_t count, pos = q;
    if (constants::kShortList.holds(tag)) {
      VANTLO_TRACE(tr_, level, "It is an optimized list, no need to parse its size");
      count = constants::kShortList.number(tag);
    } else {
      VANTLO_TRACE(tr_, level, "Expect ", name, " size, parse int at ", q);
      uint64_t n;
      if (!decode_varint(in_, q, level, count, n)) return false;
      pos += n;
    }
    VANTLO_TRACE(tr_, level, name, " expects ", count, " elements");
    if (!push(ParsedData::container(kind, count))) return false;
    for (uint64_t i = 0; i < count; ++i) {
      VANTLO_TRACE(tr_, level, "Processed ", name, " element ", i);
      if (!decode(pos, level, pos)) return false;
    }
    VANTLO_TRACE(tr_, level, name, " with ", count, " elements fully parsed");
    end = pos;
    return true;
  }

  bool decode_set(uint64_t q, uint32_t level, uint64_t& end) noexcept {
    return decode_list(q, byte(Variant::Set), level, end, Kind::Set, "Set");
  }

  bool decode_tuple(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end) noexcept {
    uint64_t count, pos = q;
    if (constants::kShortTuple.holds(tag)) {
      VANTLO_TRACE(tr_, level, "It is optimized tuple, no need to parse its size");
      count = constants::kShortTuple.number(tag);
    } else {
      VANTLO_TRACE(tr_, level, "Expect tuple size, parse int at ", q);
      uint64_t n;
      if (!decode_varint(in_, q, level, count, n)) return false;
      pos += n;
    }
    VANTLO_TRACE(tr_, level, "Tuple expects ", count, " elements");
    if (!push(ParsedData::container(Kind::Tuple, count))) return false;
    for (uint64_t i = 0; i < count; ++i) {
      VANTLO_TRACE(tr_, level, "Processed tuple element ", i);
      if (!decode(pos, level, pos)) return false;
    }
    VANTLO_TRACE(tr_, level, "Tuple with ", count, " elements fully parsed");
    end = pos;
    return true;
  }

  bool decode_dict(uint64_t q, uint32_t level, uint64_t& end) noexcept {
    VANTLO_TRACE(tr_, level, "Expect dict size, parse int at ", q);
    uint64_t count, n;
    if (!decode_varint(in_, q, level, count, n)) return false;
    uint64_t pos = q + n;
    VANTLO_TRACE(tr_, level, "Dict expects ", count, " elements(pairs)");
    if (!push(ParsedData::container(Kind::Dict, count))) return false;
    for (uint64_t i = 0; i < count; ++i) {
      VANTLO_TRACE(tr_, level, "Start parsing ", i, " element (pair) for dict");
      if (!decode(pos, level, pos) || !decode(pos, level, pos)) return false;
    }
    VANTLO_TRACE(tr_, level, "Dict with ", count, " elements (pairs) fully parsed");
    end = pos;
    return true;
  }

  bool decode_cached_int(uint64_t q, uint32_t level, uint64_t& end) noexcept {
    VANTLO_TRACE(tr_, level, "Integer cache tag found; expecting a 1-byte cache index at offset ", q);
    unsigned i;
    if (!cache_index(q, opt_.int_count, utils::CacheKind::Int, level, "Integer", i)) return false;
    int64_t v = opt_.int_cache[i];
    VANTLO_TRACE(tr_, level, "Retrieved from integer cache: index=", i, ", value=", Signed{v});
    end = q + 1;
    return push(ParsedData::integer(v));
  }

  bool decode_cached_float(uint64_t q, uint32_t level, uint64_t& end) noexcept {
    VANTLO_TRACE(tr_, level, "Float cache tag found; expecting a 1-byte cache index at offset ", q);
    unsigned i;
    if (!cache_index(q, opt_.float_count, utils::CacheKind::Float, level, "Float", i)) return false;
    double v = opt_.float_cache[i];
    VANTLO_TRACE(tr_, level, "Retrieved from float cache: index=", i, ", value=", Real{v});
    end = q + 1;
    return push(ParsedData::real(v));
  }

  bool decode_cached_string(uint64_t q, uint32_t level, uint64_t& end) noexcept {
    VANTLO_TRACE(tr_, level, "String cache tag found; expecting a 1-byte cache index at offset ", q);
    unsigned i;
    if (!cache_index(q, opt_.string_count, utils::CacheKind::String, level, "String", i))
      return false;
    const options::CachedText& t = opt_.string_cache[i];
    VANTLO_TRACE(tr_, level, "Retrieved from string cache: index=", i, ", value='",
                 Text{t.data, t.size}, "'");
    end = q + 1;
    return push(ParsedData::text(Kind::String, t.data, t.size, t.ascii, i + 1));
  }

  // The timestamp of a date-time: one whole value at p that must be a Float.
  bool parse_float(uint64_t p, uint32_t level, double& ts, uint64_t& end) noexcept {
    size_t at = tape_.size();
    if (!decode(p, level, end)) return false;
    if (tape_.failed()) return fail(ErrorKind::NoMemory);
    Kind k = tape_[at].kind();
    ts = tape_[at].f;
    tape_.truncate(at);
    return k == Kind::Float ? true : fail(ErrorKind::ExpectFloat);
  }

 private:
  bool string(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end) noexcept {
    VANTLO_TRACE(tr_, level, "String tag found, attempting to parse it");
    Text t;
    bool ascii;
    if (!decode_string(in_, q, tag, level, t, ascii, end)) return false;
    VANTLO_TRACE(tr_, level, "String with len=", t.n, " parsed, pushing to cache");
    unsigned slot = opt_.add_string(t.p, t.n, ascii);
    return push(ParsedData::text(Kind::String, t.p, t.n, ascii, slot));
  }

  bool pushed_float(double x, uint32_t level) noexcept {
    VANTLO_TRACE(tr_, level, "Float=", Real{x}, " parsed, pushing to cache");
    opt_.add_float(x);
    return push(ParsedData::real(x));
  }

  bool decode_datetime(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end) noexcept {
    if (tag == byte(Variant::DateTime)) {
      VANTLO_TRACE(tr_, level,
                   "Datetime without timezone tag found. A float (timestamp) is now expected.");
    } else if (tag == byte(Variant::DateTimeOffset)) {
      VANTLO_TRACE(tr_, level,
                   "Datetime with offset tag found. A float (timestamp) is now expected.");
    } else {
      VANTLO_TRACE(tr_, level, "Datetime with IANA tag found. A float (timestamp) is now expected.");
    }
    // Components sit at the date-time's own level, so a chain of date-times
    // nests without deepening the level: count it for the stack guard.
    ++chained_;
    bool ok = datetime_components(q, tag, level, end);
    --chained_;
    return ok;
  }

  bool datetime_components(uint64_t q, uint8_t tag, uint32_t level, uint64_t& end) noexcept {
    double ts;
    uint64_t e1;
    if (!parse_float(q, level, ts, e1)) return false;
    if (tag == byte(Variant::DateTime)) {
      VANTLO_TRACE(tr_, level, "Datetime without timezone (timestamp=", Real{ts}, ") parsed");
      end = e1;
      return push(ParsedData::real(ts, Kind::DateTime));
    }
    if (tag == byte(Variant::DateTimeOffset)) {
      VANTLO_TRACE(tr_, level, "Timestamp=", Real{ts}, " parsed. An integer (offset) is now expected.");
      size_t at = tape_.size();
      if (!decode(e1, level, end)) return false;
      if (tape_.failed()) return fail(ErrorKind::NoMemory);
      Kind k = tape_[at].kind();
      int64_t offset = tape_[at].i;
      tape_.truncate(at);
      if (k != Kind::Int) return fail(ErrorKind::ExpectInt);
      VANTLO_TRACE(tr_, level, "Datetime with offset (timestamp=", Real{ts}, ", offset=",
                   Signed{offset}, ") parsed");
      return push(ParsedData::real(ts, Kind::DateTimeOffset, static_cast<uint64_t>(offset)));
    }
    VANTLO_TRACE(tr_, level, "Timestamp=", Real{ts}, " parsed. A string (IANA) is now expected.");
    // The node goes first and the key's String node stays right after it.
    size_t at = tape_.size();
    if (!push(ParsedData::real(ts, Kind::DateTimeIana))) return false;
    if (!decode(e1, level, end)) return false;
    if (tape_.failed()) return fail(ErrorKind::NoMemory);
    if (tape_[at + 1].kind() != Kind::String) {
      tape_.truncate(at);
      return fail(ErrorKind::ExpectString);
    }
    VANTLO_TRACE(tr_, level, "Datetime with IANA (timestamp=", Real{ts}, ", IANA='",
                 Text{tape_[at + 1].data, tape_[at + 1].n()}, "') parsed");
    return true;
  }

  bool cache_index(uint64_t q, unsigned count, utils::CacheKind kind, uint32_t level,
                   const char* word, unsigned& index) noexcept {
    if (q >= in_.length) return in_.fail(in_.err.cache_no_index(kind, q));
    index = in_.data[q];
    VANTLO_TRACE(tr_, level, word, " cache requested index ", index);
    if (index >= count) return in_.fail(in_.err.cache_miss(kind, index));
    return true;
  }

  bool push(const ParsedData& d) noexcept {
    if (tape_.push(d)) [[likely]]
      return true;
    return fail(ErrorKind::NoMemory);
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
  bool reported(utils::Error& e) noexcept {
    if constexpr (Tracer::active) tr_.error_line(in_.err);
    return false;
  }

  Input<Tracer>& in_;
  options::DecodeOptions& opt_;
  Tape& tape_;
  Tracer& tr_;
  utils::StackGuard guard_;
  utils::SignalCheck signals_;
  uint32_t chained_ = 0;
};

}  // namespace dec
