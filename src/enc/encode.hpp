// The encoder: one walk over a Python value, written once over the sink type.
#pragma once

#include <cmath>
#include <cstring>
#include <optional>

#include "constants/variant.hpp"
#include "enc/varint.hpp"
#include "options/limits.hpp"
#include "options/options.hpp"
#include "py/datetime.hpp"
#include "errors/error.hpp"
#include "py/internals.hpp"
#include "utils/memory.hpp"
#include "utils/numbers.hpp"
#include "py/pyapi.hpp"
#include "py/ref.hpp"
#include "utils/stack.hpp"
#include "utils/zlib.hpp"

namespace enc {

using constants::Variant;
using errors::ErrorKind;

// The interpreter's objects of the module, looked up in its state when
// first needed: only date-times, long strings and unsupported types need
// them, so most messages never look.
class InterpOf {
 public:
  explicit InterpOf(PyObject* module) noexcept : module_(module) {}
  explicit InterpOf(py::Interp& known) noexcept : interp_(&known) {}
  py::Interp& get() noexcept {
    if (!interp_) interp_ = &py::Interp::of(module_);
    return *interp_;
  }

 private:
  PyObject* module_ = nullptr;
  py::Interp* interp_ = nullptr;
};

// Caches: options::Options, or options::NoCaches for a message of one
// scalar, which nothing after it could refer to.
template <class Sink, class Caches = options::Options>
class Encoder {
 public:
  Encoder(InterpOf interp, Sink& sink, Caches& opt,
          const options::EncodeLimits& limits, errors::Error& err) noexcept
      : interp_(interp),
        sink_(sink),
        opt_(opt),
        limits_(limits),
        deepest_(limits.max_depth - 1),
        err_(err) {
    // Every write may run the file object's Python code.
    if constexpr (Sink::calls_python) opt_.own_strings();
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends the encoding of v at nesting level `level` (the top value is 1).
  bool encode(PyObject* v, uint32_t level) noexcept {
    if (!depth_ok(level)) [[unlikely]]
      return fail(ErrorKind::DepthExceeded);
    if (level >= utils::kStackCheckFrom) [[unlikely]]
      return encode_deep(v, level);
    return dispatch(v, level);
  }

  // Past the first levels the stack is watched, and so are containers that
  // hold themselves.
  bool encode_deep(PyObject* v, uint32_t level) noexcept {
    if (!guard_.room()) return fail(ErrorKind::DepthExceeded);
    OnPath path(path_, v, level);
    if (path.cycle()) return fail(ErrorKind::DepthExceeded);
    return dispatch(v, level);
  }

  // By exact type; containers first, since the loops write most leaves
  // themselves. Without caches only a message of one scalar comes here, and
  // the types that hold others are not looked for.
  bool dispatch(PyObject* v, uint32_t level) noexcept {
    constexpr bool kAll = Caches::kCaching;
    PyTypeObject* t = Py_TYPE(v);
    if (kAll && t == &PyList_Type) return encode_list(v, level + 1);
    if (kAll && t == &PyDict_Type) return encode_dict(v, level + 1);
    if (t == &PyUnicode_Type) return encode_pystring(v);
    if (t == &PyLong_Type) return encode_pyint(v);
    if (t == &PyFloat_Type) return encode_float(PyFloat_AS_DOUBLE(v));
    if (v == Py_None) return sink_.put(byte(Variant::NoneValue));
    if (t == &PyBool_Type)
      return sink_.put(v == Py_True ? byte(Variant::BoolTrue) : byte(Variant::BoolFalse));
    if (kAll && t == &PyTuple_Type) return encode_tuple(v, level + 1);
    if (t == &PyBytes_Type)
      return encode_bytes(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(v)),
                          static_cast<size_t>(PyBytes_GET_SIZE(v)));
    if (kAll && t == &PySet_Type) return encode_set(v, level + 1);
    if (kAll && t == interp().datetime()->DateTimeType) return encode_datetime(v);
    err_.unsupported(t);
    return false;
  }

  bool encode_int(int64_t v) noexcept {
    if (v == 0) return sink_.put(byte(Variant::IntZero));
    if (uint8_t tag = constants::small_int_tag(v)) return sink_.put(tag);
    if (int i = opt_.find_int(v); i >= 0) return reference(Variant::CachedInt, i);
    opt_.add_int(v);
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return header(v > 0 ? byte(Variant::PositiveInt) : byte(Variant::NegativeInt), mag);
  }

  bool encode_float(double x) noexcept {
    if (x == 0.0) return sink_.put(byte(Variant::FloatZero));
    if (int i = opt_.find_float(x); i >= 0) return reference(Variant::CachedFloat, i);
    opt_.add_float(x);
    unsigned places;
    uint64_t m;
    if (scaled(std::fabs(x), places, m))
      return header((x > 0 ? constants::kPosFloat : constants::kNegFloat).tag(places), m);
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    bits = __builtin_bswap64(bits);  // big-endian on the wire
    return sink_.template emit<9>([bits](uint8_t* b) -> size_t {
      b[0] = byte(Variant::Float);
      std::memcpy(b + 1, &bits, 8);
      return 9;
    });
  }

  // The UTF-8 bytes of the str `origin`.
  bool encode_string(const uint8_t* p, size_t n, PyObject* origin) noexcept {
    if (n == 0) return sink_.put(byte(Variant::EmptyString));
    // Only a text the cache may hold or admit needs the str's hash, which
    // for a str never hashed costs as much as writing it.
    if (Caches::kCaching && options::string_eligible(n)) {
      uint64_t hash = static_cast<uint64_t>(py::str_hash(origin));
      if (opt_.string_count()) {
        int i = opt_.find_string(p, n, hash, origin);
        if (i >= 0) return reference(Variant::CachedString, i);
      }
      opt_.add_string(p, n, hash, origin);
    }
    if (n <= constants::kShortString.high())
      return sink_.template emit<1 + constants::kShortString.high()>([p, n](uint8_t* b) {
        b[0] = constants::kShortString.tag(static_cast<unsigned>(n));
        utils::copy_small(b + 1, p, n);
        return n + 1;
      });
    uint64_t limit = limits_.string_length_limit;
    if (limit != 0 && n > limit) return compressed_string(p, n, origin);
    if (n <= utils::kMediumCopy)  // its length in one varint byte
      return sink_.template emit<2 + utils::kMediumCopy>([p, n](uint8_t* b) {
        b[0] = byte(Variant::String);
        b[1] = static_cast<uint8_t>(n);
        utils::copy_medium(b + 2, p, n);
        return n + 2;
      });
    return header(byte(Variant::String), n) && sink_.write(p, n);
  }

  // A string over the limit, compressed unless that makes it more than two
  // bytes longer. Out of line: it costs far more than a call, and would make
  // every string save registers it never uses.
  [[gnu::noinline]] bool compressed_string(const uint8_t* p, size_t n, PyObject* origin) noexcept {
    // A long input runs signal handlers between its pieces, which may drop
    // the last other reference to the str that p is inside.
    py::Ref hold = py::Ref::borrow(origin);
    opt_.own_strings();
    Rare& r = rare();
    r.compressed.clear();
    if (ErrorKind k = r.compressor.compress(p, n, r.compressed); k != ErrorKind::None)
      return k == ErrorKind::PythonSet ? python() : fail(k);
    if (r.compressed.size() < n + 3)
      return header(byte(Variant::CompressedString), r.compressed.size()) &&
             sink_.write(r.compressed.data(), r.compressed.size());
    return header(byte(Variant::String), n) && sink_.write(p, n);
  }

  bool encode_bytes(const uint8_t* p, size_t n) noexcept {
    if (n == 0) return sink_.put(byte(Variant::EmptyBytes));
    return header(byte(Variant::Bytes), n) && sink_.write(p, n);
  }

  bool encode_list(PyObject* list, uint32_t level) noexcept {
    size_t n = static_cast<size_t>(PyList_GET_SIZE(list));
    if (!sequence_header(n, Variant::EmptyList, constants::kShortList, Variant::List))
      return false;
    if (n && !depth_ok(level)) return fail(ErrorKind::DepthExceeded);
    for (size_t i = 0; i < n; ++i) {
      // Signal handlers run before the element is taken: they may change the
      // list, as may any Python code running mid-call (a file object's
      // write, a time zone). Never read past its current end.
      if (!tick()) [[unlikely]]
        return python();
      if (i >= static_cast<size_t>(PyList_GET_SIZE(list))) return fail(ErrorKind::ListChangedSize);
      if (!element<true>(PyList_GET_ITEM(list, i), level)) return false;
    }
    return true;
  }

  bool encode_tuple(PyObject* tuple, uint32_t level) noexcept {
    size_t n = static_cast<size_t>(PyTuple_GET_SIZE(tuple));
    if (!sequence_header(n, Variant::EmptyTuple, constants::kShortTuple, Variant::Tuple))
      return false;
    if (n && !depth_ok(level)) return fail(ErrorKind::DepthExceeded);
    // The tuple is held by the caller and cannot change: its elements stay.
    for (size_t i = 0; i < n; ++i) {
      if (!tick()) [[unlikely]]
        return python();
      if (!element<false>(PyTuple_GET_ITEM(tuple, i), level)) return false;
    }
    return true;
  }

  bool encode_set(PyObject* set, uint32_t level) noexcept {
    Py_ssize_t n = PySet_GET_SIZE(set);
    if (n == 0) return sink_.put(byte(Variant::EmptySet));
    if (!header(byte(Variant::Set), static_cast<uint64_t>(n))) return false;
    if (!depth_ok(level)) return fail(ErrorKind::DepthExceeded);
    // Making the iterator may start a collection, and so finalizers.
    opt_.own_strings();
    py::Ref it(PyObject_GetIter(set));
    if (!it) return python();
    // The set's iterator notices a change of size only: Python code running
    // mid-call may swap members, so the elements are counted against the
    // count already written.
    Py_ssize_t seen = 0;
    while (PyObject* item = PyIter_Next(it.get())) {
      if (!tick()) [[unlikely]] {
        Py_DECREF(item);
        return python();
      }
      bool ok = ++seen <= n && element<false>(item, level);
      Py_DECREF(item);
      if (!ok) return seen > n ? fail(ErrorKind::SetChangedSize) : false;
    }
    if (PyErr_Occurred()) return python();
    return seen == n ? true : fail(ErrorKind::SetChangedSize);
  }

  bool encode_dict(PyObject* dict, uint32_t level) noexcept {
    Py_ssize_t n = PyDict_GET_SIZE(dict);
    if (n == 0) return sink_.put(byte(Variant::EmptyDict));
    if (!header(byte(Variant::Dict), static_cast<uint64_t>(n))) return false;
    if (!depth_ok(level)) return fail(ErrorKind::DepthExceeded);
    Py_ssize_t seen = 0;
    PyObject *key, *value;
    py::DictPairs pairs(dict);
    for (;;) {
      // Signal handlers run before the pair is taken: they may change the
      // dict.
      if (!tick()) [[unlikely]]
        return python();
      if (!pairs.next(key, value)) break;
      if (++seen > n) return fail(ErrorKind::DictKeysChanged);
      bool ok;
      if (!Sink::calls_python && Py_TYPE(key) == &PyUnicode_Type &&
          !may_run_python(key)) [[likely]] {
        // The common key: written without running Python code, so the
        // borrowed value stays valid.
        ok = encode_pystring(key) && element<true>(value, level);
      } else {
        // The value is held while the key is written: a key may run Python
        // code (a date-time's zone) that removes the pair from the dict.
        Py_INCREF(value);
        ok = element<true>(key, level) && element<false>(value, level);
        Py_DECREF(value);
      }
      if (!ok) return false;
      if (PyDict_GET_SIZE(dict) != n) return fail(ErrorKind::DictChangedSize);
    }
    // Fewer pairs than the count already written would corrupt the stream.
    return seen == n ? true : fail(ErrorKind::DictKeysChanged);
  }

  bool encode_datetime(PyObject* v) noexcept {
    // The value's methods and its time zone may be Python code.
    if (!guard_.room_for_python()) [[unlikely]]
      return fail(ErrorKind::DepthExceeded);
    opt_.own_strings();
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(v);
    // For the interpreter's own zones the timestamp is computed here from
    // one utcoffset call, instead of by timestamp() in several.
    bool known = tz != Py_None && py::known_zone(interp(), tz);
    py::Ref offset;
    double ts = 0;
    bool exact = false;
    if (known && !py::zoned_timestamp(interp(), v, tz, ts, offset, exact)) return python();
    if (!exact) {
      py::Ref stamp(PyObject_CallMethodNoArgs(v, interp().name(py::Name::timestamp)));
      if (!stamp) return python();
      ts = PyFloat_AsDouble(stamp.get());
      if (ts == -1.0 && PyErr_Occurred()) return python();
    }
    if (!reads_back(ts, v, tz, offset.get())) [[unlikely]]
      return false;
    if (tz == Py_None) return sink_.put(byte(Variant::DateTime)) && encode_float(ts);
    // A fixed-offset zone has no key, and its offset is the same for every
    // date-time.
    if (exact && Py_TYPE(tz) == Py_TYPE(interp().datetime()->TimeZone_UTC))
      return write_offset(ts, offset.get());
    py::Ref zone = py::Ref::borrow(tz);
    bool key_none = false;
    PyObject* text = zone_key(tz, known, key_none);
    if (text) {
      return sink_.put(byte(Variant::DateTimeIana)) && encode_float(ts) && encode_pystring(text);
    }
    if (err_) return false;
    // A zone whose key is None (a ZoneInfo made from a file) has no name a
    // reader could look up, and its offset depends on the instant: it is
    // stored by its offset at v. A zone without the attribute is asked for
    // its offset with None.
    if (key_none && offset) return write_offset(ts, offset.get());
    py::Ref delta(PyObject_CallMethodOneArg(tz, interp().name(py::Name::utcoffset),
                                               key_none ? v : Py_None));
    if (!delta) return python();
    return write_offset(ts, delta.get());
  }

 private:
  // A str, written from the interpreter's cached UTF-8 form without a copy.
  bool encode_pystring(PyObject* v) noexcept {
    // A compact ASCII str is its own UTF-8, read in place. The cache takes
    // str's own hash also for a subclass (a zone key's str() may give one):
    // it needs the text's hash.
    if (PyUnicode_IS_COMPACT_ASCII(v))
      return encode_string(static_cast<const uint8_t*>(PyUnicode_DATA(v)),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(v)), v);
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (!s) return python();
    return encode_string(reinterpret_cast<const uint8_t*>(s), static_cast<size_t>(n), v);
  }

  bool encode_pyint(PyObject* v) noexcept {
    if (int64_t small; py::compact_int(v, small)) return encode_int(small);
    // The digit loop of the long conversion is far cheaper than the byte
    // conversion behind PyLong_AsLongLong; an int beyond 64 bits takes the
    // latter for its own OverflowError.
    static_assert(sizeof(long) == sizeof(int64_t));
    int overflow;
    long long x = PyLong_AsLongAndOverflow(v, &overflow);
    if (overflow) x = PyLong_AsLongLong(v);
    if (x == -1 && PyErr_Occurred()) return python();
    if (x == INT64_MIN) return fail(ErrorKind::IntMin);
    return encode_int(x);
  }

  // Whether a = |x| travels scaled: its decimal places p (at most six) and
  // the scaled integer m, within the float limit (inclusive for p = 0, strict
  // otherwise). Only a form that reads back as the same value is taken, which
  // limits beyond 2^53 could otherwise break.
  bool scaled(double a, unsigned& p, uint64_t& m) noexcept {
    double limit = limits_.float_limit;
    if (!(limit > 0 && a <= limit)) return false;
    if (a >= 4e8) [[unlikely]]
      return scaled_large(a, p, m);
    // Below 4e8 one ulp is far below 1e-6, so the value has at most six
    // places exactly when its six-place rounding reads back as itself, and
    // the trailing zeros of that rounding give the places of the shortest
    // round-trip form without formatting it.
    //
    // The test decides which form is written, so its chain of operations is
    // kept short: the nearest integer by adding and subtracting 2^52
    // (a * 1e6 < 2^49), not by converting to an integer and back. How it
    // breaks ties does not matter: the millionths of a value with at most
    // six places lie within 0.06 of an integer.
    double millionths = (a * 1e6 + 0x1p52) - 0x1p52;
    if (millionths / 1e6 != a) return false;
    m = static_cast<uint64_t>(millionths);
    p = 6;
    while (p && m % 10 == 0) {
      m /= 10;
      --p;
    }
    return p == 0 || a < scaled_below(p);
  }

  // The bound on the value of a scaled float with p places: divided once
  // per call, when the first value with decimal places needs it.
  double scaled_below(unsigned p) noexcept {
    if (!divided_) [[unlikely]] {
      for (unsigned q = 1; q <= 6; ++q) scaled_below_[q] = limits_.float_limit / constants::kPow10[q];
      divided_ = true;
    }
    return scaled_below_[p];
  }

  // From 4e8 on, by the places of the shortest round-trip form. Out of line:
  // rare, and it would make the common path save registers it never uses.
  [[gnu::noinline, gnu::cold]] bool scaled_large(double a, unsigned& p,
                                                 uint64_t& m) noexcept {
    p = utils::dec_places(a);
    if (p > 6) return false;
    m = p == 0 ? saturate(std::trunc(a)) : saturate(std::round(a * constants::kPow10[p]));
    double back = static_cast<double>(m);
    if (p) back /= constants::kPow10[p];
    if (back != a) return false;
    return p == 0 || a < scaled_below(p);
  }

  // The key text of a zone, encoded to UTF-8 already so that a failure
  // writes nothing; nullptr when the zone has no key (key_none set when its
  // key is None), or with err_ set. The keys of the interpreter's zones,
  // which cannot change, are looked up once per zone object in a call.
  PyObject* zone_key(PyObject* tz, bool known, bool& key_none) noexcept {
    if (known)
      for (const ZoneKey& z : rare().zone_keys)
        if (z.zone == tz) return z.text;
    py::Ref key(PyObject_GetAttr(tz, interp().name(py::Name::key)));
    if (!key) {
      // No key: written by its offset. An interrupt or a MemoryError while
      // looking is not a missing key.
      if (py::fatal_pending())
        python();
      else
        PyErr_Clear();
      return nullptr;
    }
    if (key.get() == Py_None) {
      key_none = true;
      return nullptr;
    }
    py::Ref text(PyObject_Str(key.get()));
    Py_ssize_t n;
    if (!text || !PyUnicode_AsUTF8AndSize(text.get(), &n)) {
      python();
      return nullptr;
    }
    PyObject* t = text.get();
    if (known && !rare().zone_keys.full()) {
      rare().zone_keys.add(ZoneKey{Py_NewRef(tz), text.release()});
    } else {
      rare().keys_kept.reset(text.release());  // alive until the next lookup
    }
    return t;
  }

  // Tag 28: the timestamp, then the offset in whole seconds.
  bool write_offset(double ts, PyObject* delta) noexcept {
    if (!PyObject_TypeCheck(delta, interp().datetime()->DeltaType)) {
      err_.type_test(py::Ref::borrow(delta), "timedelta");
      return false;
    }
    return sink_.put(byte(Variant::DateTimeOffset)) && encode_float(ts) &&
           encode_int(py::delta_seconds(delta));
  }

  // Whether reading gives a date-time back for ts: fromtimestamp in the
  // reader's local time for a naive value; for a zoned one, the UTC
  // date-time of ts moved by the zone's offset for v (what the reader's
  // zone of the same key or offset gives). Only timestamps within a day of
  // the years 1 to 9999 are tried: any offset keeps the others inside.
  bool reads_back(double ts, PyObject* v, PyObject* tz, PyObject* offset) noexcept {
    if (py::safe_timestamp(ts)) [[likely]]
      return true;
    PyDateTime_CAPI* api = interp().datetime();
    PyObject* zone = tz == Py_None ? Py_None : api->TimeZone_UTC;
    py::Ref back(py::call_fromtimestamp(interp(), ts, zone));
    if (back && tz != Py_None) {
      py::Ref delta;
      if (!offset) {
        delta.reset(PyObject_CallMethodOneArg(tz, interp().name(py::Name::utcoffset), v));
        if (!delta) return python();
        offset = delta.get();
      }
      if (PyObject_TypeCheck(offset, api->DeltaType)) back.reset(PyNumber_Add(back.get(), offset));
    }
    if (back) return true;
    if (py::fatal_pending()) return python();
    PyErr_Clear();
    return fail(ErrorKind::DatetimeRange);
  }

  // Containers on the current path, from kStackCheckFrom on, watched by
  // Brent's cycle test: a container that holds itself would otherwise be
  // written again at every level until the depth limit. One comparison per
  // container; `saved` is always an ancestor on the path.
  struct Path {
    PyObject* saved = nullptr;
    uint32_t next = utils::kStackCheckFrom;  // where `saved` is next replaced
  };
  class OnPath {
   public:
    OnPath(Path& path, PyObject* container, uint32_t level) noexcept
        : path_(path), old_(path), active_(level >= utils::kStackCheckFrom) {
      if (!active_) [[likely]]
        return;
      if (container == path.saved) {
        cycle_ = true;
      } else if (level >= path.next) {
        path.saved = container;
        path.next = level * 2;
      }
    }
    ~OnPath() {
      if (active_) path_ = old_;
    }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;
    bool cycle() const noexcept { return cycle_; }

   private:
    Path& path_;
    Path old_;
    bool active_;
    bool cycle_ = false;
  };

  bool tick() noexcept { return !signals_.due() || check_signals(); }
  // Signal handlers may run here.
  [[gnu::noinline, gnu::cold]] bool check_signals() noexcept {
    opt_.own_strings();
    return PyErr_CheckSignals() == 0;
  }

  bool depth_ok(uint32_t level) const noexcept {
    return level - 1 <= deepest_;
  }

  // Whether writing the str key may run Python code: a text longer than a
  // piece is compressed with signal handlers run between pieces. Its UTF-8
  // form has at most four bytes per code point.
  bool may_run_python(PyObject* key) const noexcept {
    return limits_.string_length_limit != 0 &&
           static_cast<size_t>(PyUnicode_GET_LENGTH(key)) > utils::Compressor::kPiece / 4;
  }

  // An element at `level` of a container that has checked that depth. The
  // values that hold no others are written inline: no call, no depth or
  // stack check, and no reference held, since no Python code runs while
  // they are written to memory. Anything else is held while it is written
  // when the container may lose it to Python code meanwhile (kHold).
  template <bool kHold>
  [[gnu::always_inline]] bool element(PyObject* v, uint32_t level) noexcept {
    if constexpr (!Sink::calls_python) {
      PyTypeObject* t = Py_TYPE(v);
      if (t == &PyUnicode_Type) return encode_pystring(v);
      if (t == &PyFloat_Type) return encode_float(PyFloat_AS_DOUBLE(v));
      if (t == &PyLong_Type) return encode_pyint(v);
      if (v == Py_None) return sink_.put(byte(Variant::NoneValue));
      if (t == &PyBool_Type)
        return sink_.put(v == Py_True ? byte(Variant::BoolTrue) : byte(Variant::BoolFalse));
    }
    if constexpr (!kHold) return encode(v, level);
    Py_INCREF(v);
    bool ok = encode(v, level);
    Py_DECREF(v);
    return ok;
  }

  // The opening of a list or tuple of n elements: its empty tag, the tag of
  // its short family when that holds n, or its tag and the count.
  bool sequence_header(size_t n, Variant empty, const constants::Family& short_form,
                       Variant counted) noexcept {
    if (n == 0) return sink_.put(byte(empty));
    if (n >= short_form.low && n <= short_form.high())
      return sink_.put(short_form.tag(static_cast<unsigned>(n)));
    return header(byte(counted), n);
  }

  // A tag followed by a varint, in one write.
  bool header(uint8_t tag, uint64_t n) noexcept {
    return sink_.template emit<1 + kMaxVarint>([tag, n](uint8_t* b) {
      b[0] = tag;
      return 1 + put_varint(b + 1, n);
    });
  }
  bool reference(Variant tag, int index) noexcept {
    return sink_.template emit<2>([tag, index](uint8_t* b) -> size_t {
      b[0] = byte(tag);
      b[1] = static_cast<uint8_t>(index);
      return 2;
    });
  }
  static uint64_t saturate(double r) noexcept {
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(r);
  }
  bool fail(ErrorKind k) noexcept {
    err_.set(k);
    return false;
  }
  bool python() noexcept {
    err_.python();
    return false;
  }

  py::Interp& interp() noexcept { return interp_.get(); }

  InterpOf interp_;
  Sink& sink_;
  Caches& opt_;
  const options::EncodeLimits& limits_;
  // The deepest level allowed, less one; no limit (0) wraps to the largest
  // value, so that one comparison serves both. Read for every container.
  const uint32_t deepest_;
  bool divided_ = false;
  double scaled_below_[7];  // [p]: float limit / 10^p, once divided_
  errors::Error& err_;
  utils::StackGuard guard_;
  py::SignalCheck signals_;
  Path path_;
  struct ZoneKey {
    PyObject* zone;  // owned, so that no other object takes its address
    PyObject* text;  // owned
    void drop() const noexcept {
      Py_DECREF(zone);
      Py_DECREF(text);
    }
  };
  // What only long strings and date-times need, made when the first of
  // them comes: a small message neither sets it up nor tears it down.
  struct Rare {
    explicit Rare(py::Interp& interp) noexcept : compressor(interp.zlib()) {}
    utils::Buffer compressed;
    utils::Compressor compressor;
    py::SmallCache<ZoneKey, 8> zone_keys;
    py::Ref keys_kept;
  };
  Rare& rare() noexcept {
    if (!rare_) rare_.emplace(interp());
    return *rare_;
  }
  std::optional<Rare> rare_;
};

}  // namespace enc
