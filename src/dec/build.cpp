#include "dec/build.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "dec/walk.hpp"
#include "options/options.hpp"
#include "utils/datetime.hpp"
#include "utils/internals.hpp"
#include "utils/keys.hpp"
#include "utils/memory.hpp"
#include "utils/pyapi.hpp"
#include "utils/stack.hpp"
#include "utils/utf8.hpp"

namespace dec {
namespace {

using utils::ErrorKind;
using utils::Ref;

// One object per entry of a value cache that the stream refers back to:
// repeated values share it. Made on first use; which are made is kept in
// bits, so that a call that makes none clears nothing. An entry no
// reference reads is made like any other value.
class Shared {
 public:
  explicit Shared(const uint64_t* referenced) noexcept : referenced_(referenced) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (!any_) return;
    for (unsigned w = 0; w < 4; ++w)
      for (uint64_t bits = made_[w]; bits; bits &= bits - 1)
        Py_DECREF(objects_[w * 64 + __builtin_ctzll(bits)]);
  }
  // The object of entry slot - 1 as a new reference, made by make() the
  // first time; nullptr when make() fails.
  template <class Make>
  PyObject* get(unsigned slot, Make make) noexcept {
    unsigned i = slot - 1;
    uint64_t bit = uint64_t{1} << (i & 63);
    if (made_[i >> 6] & bit) return Py_NewRef(objects_[i]);
    if (!(referenced_[i >> 6] & bit)) return make();
    PyObject* o = make();
    if (o) {
      objects_[i] = Py_NewRef(o);
      made_[i >> 6] |= bit;
      any_ = true;
    }
    return o;
  }

 private:
  const uint64_t* referenced_;
  bool any_ = false;
  uint64_t made_[4] = {};
  PyObject* objects_[options::kMaxEntries];
};

// Makes the objects of a checked stream's nodes, in stream order: each
// container before its elements (a dict by key, value, key, value...), a
// DateTimeIana before the String of its zone key. Its core takes and gives
// objects; the tape of a small stream is replayed into it. Over it, the
// policy of the second walk over a large stream: the object of each node
// is held in hand (`last_`) until the container being filled takes it.
//
// Lists and tuples are tracked by the collector only once they are whole,
// so that no Python code run meanwhile (a signal handler, a zone lookup)
// can reach them through gc.get_objects() while they hold empty slots.
class Builder {
 public:
  // A container with elements, while it is filled: owned here until
  // finish() hands it on, and released with what it holds if the work
  // stops first.
  struct Filling {
    std::optional<utils::ListFill> list;  // List
    PyObject* obj = nullptr;              // Tuple, Set, Dict: owned
    PyObject* key = nullptr;  // Dict: the key whose value comes next, owned
    Py_ssize_t at = 0;        // List, Tuple: the next item's index
    Kind kind = Kind::None;

    Filling() noexcept = default;
    Filling(const Filling&) = delete;
    Filling& operator=(const Filling&) = delete;
    ~Filling() {
      Py_XDECREF(key);
      Py_XDECREF(obj);
    }
  };

  // `opt`: the caches of the walk that checked the stream, which know the
  // entries that references read.
  Builder(utils::Interp& interp, const options::DecodeOptions& opt, utils::Error& err) noexcept
      : interp_(interp),
        err_(err),
        strings_(opt.referenced[static_cast<unsigned>(utils::CacheKind::String)]),
        ints_(opt.referenced[static_cast<unsigned>(utils::CacheKind::Int)]),
        floats_(opt.referenced[static_cast<unsigned>(utils::CacheKind::Float)]) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    Py_XDECREF(last_);
    for (unsigned i = 0; i < zone_count_; ++i) Py_DECREF(zones_[i].zone);
    for (unsigned i = 0; i < offset_count_; ++i) Py_DECREF(offsets_[i].zone);
  }

  // --- The core: each returns a new reference, or nullptr (false) with the
  // error set.

  // The object of a node of kind K that stands alone: a leaf, or a
  // container without elements (K = List for all four); K = Bytes for the
  // rarer kinds, made out of line. `key`: the node is a dict key.
  template <Kind K>
  [[gnu::always_inline]] PyObject* make(const ParsedData& d, bool key) noexcept {
    if constexpr (K == Kind::None) {
      return Py_NewRef(Py_None);
    } else if constexpr (K == Kind::Int) {
      if (d.slot()) return ints_.get(d.slot(), [&] { return checked(PyLong_FromLongLong(d.i)); });
      return checked(PyLong_FromLongLong(d.i));
    } else if constexpr (K == Kind::Float) {
      if (d.slot()) return floats_.get(d.slot(), [&] { return make_float(d.f); });
      return make_float(d.f);
    } else if constexpr (K == Kind::String) {
      // Repeated cached strings share one object: equal values, and dict
      // keys keep their computed hash.
      if (d.slot()) return strings_.get(d.slot(), [&] { return key ? dict_key(d) : make_string(d); });
      return key ? dict_key(d) : make_string(d);
    } else if constexpr (K == Kind::List) {
      return empty(d.kind());
    } else {
      return other(d);
    }
  }
  // The same for a kind known only at run time.
  PyObject* make_any(const ParsedData& d, bool key) noexcept {
    switch (d.kind()) {
      case Kind::None: return make<Kind::None>(d, key);
      case Kind::Int: return make<Kind::Int>(d, key);
      case Kind::Float: return make<Kind::Float>(d, key);
      case Kind::String: return make<Kind::String>(d, key);
      case Kind::List:
      case Kind::Tuple:
      case Kind::Set:
      case Kind::Dict: return make<Kind::List>(d, key);
      default: return make<Kind::Bytes>(d, key);
    }
  }

  // A container of n > 0 elements (pairs), the walk having checked n
  // against the stream.
  bool open(Filling& f, Kind kind, uint64_t n) noexcept {
    // A date-time's component is never a container in a checked stream.
    if (!on_) [[unlikely]]
      return lost();
    f.kind = kind;
    ++open_;
    switch (kind) {
      case Kind::List:
        // Tracked by the collector once whole (see ListFill).
        f.list.emplace(static_cast<Py_ssize_t>(n));
        return *f.list || checked(nullptr);
      case Kind::Tuple:
        // Tuples keep the free list: it holds thousands per size, and
        // popping one spares the allocator as well. Like a list, a tuple is
        // tracked only once it is whole.
        f.obj = PyTuple_New(static_cast<Py_ssize_t>(n));
        if (!f.obj) return checked(nullptr);
        PyObject_GC_UnTrack(f.obj);
        return true;
      case Kind::Set: f.obj = PySet_New(nullptr); break;
      default: f.obj = utils::new_dict(static_cast<Py_ssize_t>(n)); break;
    }
    return checked(f.obj) != nullptr;
  }

  // An element into the container, which takes the reference o (nullptr
  // when making it failed).
  bool put_item(Filling& f, PyObject* o) noexcept {  // List, Tuple
    if (!o) return false;
    if (f.list)
      f.list->set(f.at++, o);
    else
      PyTuple_SET_ITEM(f.obj, f.at++, o);
    return true;
  }
  bool put_member(Filling& f, PyObject* o) noexcept {  // Set
    if (!o) return false;
    int r = PySet_Add(f.obj, o);
    Py_DECREF(o);
    return r == 0 || checked(nullptr);
  }
  bool put_key(Filling& f, PyObject* o) noexcept {  // Dict
    f.key = o;
    return o;
  }
  bool put_value(Filling& f, PyObject* o) noexcept {  // Dict
    if (!o) return false;
    int r = PyDict_SetItem(f.obj, f.key, o);
    Py_DECREF(o);
    Py_CLEAR(f.key);
    return r == 0 || checked(nullptr);
  }

  // The container, whole.
  PyObject* finish(Filling& f) noexcept {
    --open_;
    if (f.list) return f.list->done();
    PyObject* o = std::exchange(f.obj, nullptr);
    if (f.kind == Kind::Tuple) PyObject_GC_Track(o);
    return o;
  }

  // The date-time of a DateTimeIana node, in the zone of key k, the String
  // node after it.
  [[gnu::noinline]] PyObject* zoned(double stamp, const ParsedData& k) noexcept {
    return datetime_iana(stamp, k);
  }

  // --- The walk's policy.

  // Inflated texts come from the first walk's arena.
  static constexpr bool keeps_texts = false;

  bool pause() noexcept { return std::exchange(on_, false); }
  void resume(bool was) noexcept { on_ = was; }

  // The object of a node, in hand, or, for a DateTimeIana, once its key
  // follows. Containers with elements are made by open(). Inline, so that
  // at each place of the walk only the kind it reads is left.
  [[gnu::always_inline]] bool keep(const ParsedData& d) noexcept {
    if (!on_) return true;
    bool key = std::exchange(key_next_, false);
    PyObject* o;
    switch (d.kind()) {
      case Kind::None: o = make<Kind::None>(d, key); break;
      case Kind::Int: o = make<Kind::Int>(d, key); break;
      case Kind::Float: o = make<Kind::Float>(d, key); break;
      case Kind::String:
        if (zone_pending_) [[unlikely]] {
          zone_pending_ = false;
          o = zoned(stamp_, d);
        } else {
          o = make<Kind::String>(d, key);
        }
        break;
      case Kind::List:
      case Kind::Tuple:
      case Kind::Set:
      case Kind::Dict:
        if (d.n()) return true;
        o = make<Kind::List>(d, key);
        break;
      case Kind::DateTimeIana:
        zone_pending_ = true;
        stamp_ = d.f;
        return true;
      default: o = make<Kind::Bytes>(d, key); break;
    }
    last_ = o;  // the walk hands each object on before it makes the next
    return o;
  }
  void next_key() noexcept { key_next_ = true; }
  bool add_key(Filling& f) noexcept { return put_key(f, take()); }
  bool add_value(Filling& f) noexcept { return put_value(f, take()); }
  bool add(Filling& f) noexcept {
    switch (f.kind) {
      case Kind::List:
      case Kind::Tuple: return put_item(f, take());
      case Kind::Set: return put_member(f, take());
      default: return put_value(f, take());
    }
  }
  bool close(Filling& f) noexcept {
    last_ = finish(f);
    return true;
  }
  // The top value, once the walk is over; a new reference.
  PyObject* result() noexcept { return std::exchange(last_, nullptr); }

 private:
  PyObject* checked(PyObject* o) noexcept {
    if (!o) err_.python();
    return o;
  }
  // The walk gave an element without its object: not for a checked stream.
  [[gnu::cold]] bool lost() noexcept {
    err_.set(ErrorKind::NoMemory);
    return false;
  }
  PyObject* take() noexcept {
    PyObject* o = std::exchange(last_, nullptr);
    if (!o) [[unlikely]]
      lost();
    return o;
  }

  PyObject* empty(Kind kind) noexcept {
    switch (kind) {
      case Kind::List: return checked(PyList_New(0));
      case Kind::Tuple: return checked(PyTuple_New(0));
      case Kind::Set: return checked(PySet_New(nullptr));
      default: return checked(PyDict_New());
    }
  }

  [[gnu::noinline]] PyObject* other(const ParsedData& d) noexcept {
    switch (d.kind()) {
      case Kind::True: return Py_NewRef(Py_True);
      case Kind::False: return Py_NewRef(Py_False);
      case Kind::EmptyBytes: return checked(PyBytes_FromStringAndSize(nullptr, 0));
      case Kind::Bytes:
        return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data),
                                                 static_cast<Py_ssize_t>(d.n())));
      case Kind::DateTime: return datetime(d.f, Py_None);
      case Kind::DateTimeOffset: return datetime_offset(d);
      default: lost(); return nullptr;
    }
  }

  PyObject* make_float(double x) noexcept { return checked(utils::new_float(x)); }

  // Dict keys repeat far beyond what the stream's string cache holds, and
  // from one call to the next. Short ASCII keys come from the interpreter's
  // key cache, which spares making the str and, on insertion, hashing it.
  PyObject* dict_key(const ParsedData& d) noexcept {
    if (!d.ascii() || d.n() == 0 || d.n() > utils::KeyCache::kMaxKey) return make_string(d);
    return checked(interp_.keys().get(d.data, static_cast<size_t>(d.n())));
  }

  [[gnu::noinline]] PyObject* make_string(const ParsedData& d) noexcept {
    // One character: the interpreter's own object for it, made once.
    if (d.n() == 1) return checked(PyUnicode_FromOrdinal(d.data[0]));
    if (d.ascii()) {
      PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(d.n()), 127);
      if (!s) return checked(s);
      if (d.n()) std::memcpy(PyUnicode_DATA(s), d.data, d.n());
      return s;
    }
    // Validated by the walk already: decoded straight into the str.
    utils::Utf8Shape shape = utils::utf8_shape(d.data, d.n());
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(shape.chars), shape.max_char);
    if (!s) return checked(s);
    utils::decode_utf8(d.data, d.n(), PyUnicode_KIND(s), PyUnicode_DATA(s), shape.chars);
    return s;
  }

  PyObject* datetime(double ts, PyObject* tz) noexcept {
    if (tz != Py_None) return checked(utils::from_timestamp(interp_, ts, tz));
    PyDateTime_CAPI* api = interp_.datetime();
    Ref stamp(PyFloat_FromDouble(ts));
    if (!stamp) return checked(nullptr);
    Ref args(PyTuple_Pack(2, stamp.get(), tz));
    if (!args) return checked(nullptr);
    return checked(api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType),
                                               args.get(), nullptr));
  }

  PyObject* datetime_offset(const ParsedData& d) noexcept {
    // Whole: an offset beyond 32 bits is refused by datetime.timezone like
    // any other offset of a day or more, not read back by its low bits.
    int64_t seconds = d.offset();
    PyObject* tz = nullptr;
    for (unsigned i = 0; i < offset_count_ && !tz; ++i)
      if (offsets_[i].seconds == seconds) tz = offsets_[i].zone;
    Ref made;
    if (!tz) {
      PyDateTime_CAPI* api = interp_.datetime();
      // Split into days so that no offset the node holds overflows the
      // C API's int seconds.
      Ref delta(api->Delta_FromDelta(static_cast<int>(seconds / 86400),
                                     static_cast<int>(seconds % 86400), 0, 1, api->DeltaType));
      if (!delta) return checked(nullptr);
      made.reset(api->TimeZone_FromTimeZone(delta.get(), nullptr));
      if (!made) return checked(nullptr);
      tz = made.get();
      if (offset_count_ < kZones) offsets_[offset_count_++] = Offset{seconds, Py_NewRef(tz)};
    }
    // datetime.timezone took it: less than a day.
    return checked(utils::from_timestamp_at_offset(interp_, d.f, tz, static_cast<int>(seconds)));
  }

  PyObject* datetime_iana(double stamp, const ParsedData& k) noexcept {
    // The zone lookup runs Python code (the zone database, imports).
    if (!guard_.room_for_python()) [[unlikely]] {
      err_.stack_depth_converting(open_ + 1);
      return nullptr;
    }
    // No zone database holds a key this long; zoneinfo would only build a
    // message holding all of it.
    if (k.n() > kMaxZoneKey) [[unlikely]] {
      PyObject* not_found = interp_.imported(utils::Class::ZoneInfoNotFoundError);
      if (!not_found) return checked(nullptr);
      err_.zone_key_long(Ref::borrow(not_found), k.data, k.n(), kZoneKeyShown);
      return nullptr;
    }
    // zoneinfo gives one object per key anyway; asking it once per key in a
    // call spares the lookups.
    for (unsigned i = 0; i < zone_count_; ++i) {
      const Zone& z = zones_[i];
      if (z.size == k.n() && (z.key == k.data || utils::equal_bytes(z.key, k.data, z.size)))
        return datetime(stamp, z.zone);
    }
    Ref key(make<Kind::String>(k, false));
    if (!key) return nullptr;
    PyObject* cls = interp_.imported(utils::Class::ZoneInfo);
    if (!cls) return checked(nullptr);
    Ref tz(PyObject_CallOneArg(cls, key.get()));
    if (!tz) return checked(nullptr);
    if (!PyObject_TypeCheck(tz.get(), interp_.datetime()->TZInfoType)) {
      err_.type_test(std::move(tz), "tzinfo");
      return nullptr;
    }
    if (zone_count_ < kZones) zones_[zone_count_++] = Zone{k.data, k.n(), Py_NewRef(tz.get())};
    return datetime(stamp, tz.get());
  }

  // The zones made in the call: few distinct ones, found by a linear look.
  struct Zone {
    const uint8_t* key;  // the key's text, alive for the call
    uint64_t size;
    PyObject* zone;  // owned
  };
  struct Offset {
    int64_t seconds;
    PyObject* zone;  // owned
  };
  static constexpr unsigned kZones = 16;
  Zone zones_[kZones];
  unsigned zone_count_ = 0;
  Offset offsets_[kZones];
  unsigned offset_count_ = 0;

  static constexpr uint64_t kMaxZoneKey = 255;
  static constexpr size_t kZoneKeyShown = 64;

  utils::Interp& interp_;
  utils::Error& err_;
  // The walk's object in hand, owned; only the top value is left at the end.
  PyObject* last_ = nullptr;
  double stamp_ = 0;  // of the DateTimeIana whose key comes next
  uint32_t open_ = 0;  // containers being filled
  bool key_next_ = false;
  bool zone_pending_ = false;
  bool on_ = true;
  utils::StackGuard guard_;
  Shared strings_, ints_, floats_;
};

// Replays a tape into the builder, recursing as the walk did.
class Replay {
 public:
  Replay(const Tape& tape, Builder& b, utils::Error& err) noexcept
      : nodes_(tape.data()), b_(b), err_(err) {}

  // The object of the node at the cursor and everything nested in it.
  PyObject* value(uint32_t level) noexcept {
    if (level >= utils::kStackCheckFrom && !guard_.room()) [[unlikely]] {
      err_.stack_depth_converting(level);
      return nullptr;
    }
    if (!signals_.tick()) [[unlikely]]
      return python();
    const ParsedData& d = nodes_[at_++];
    switch (d.kind()) {
      case Kind::List:
      case Kind::Tuple:
      case Kind::Set:
        if (d.n()) return sequence(d.kind(), d.n(), level);
        return b_.make<Kind::List>(d, false);
      case Kind::Dict:
        if (d.n()) return dict(d.n(), level);
        return b_.make<Kind::List>(d, false);
      case Kind::DateTimeIana: return b_.zoned(d.f, nodes_[at_++]);  // its key
      default: return b_.make_any(d, false);
    }
  }

 private:
  PyObject* sequence(Kind kind, uint64_t n, uint32_t level) noexcept {
    Builder::Filling f;
    if (!b_.open(f, kind, n)) return nullptr;
    if (kind == Kind::Set) {
      for (uint64_t i = 0; i < n; ++i)
        if (!b_.put_member(f, element(level + 1, false))) return nullptr;
    } else {
      for (uint64_t i = 0; i < n; ++i)
        if (!b_.put_item(f, element(level + 1, false))) return nullptr;
    }
    return b_.finish(f);
  }
  PyObject* dict(uint64_t n, uint32_t level) noexcept {
    Builder::Filling f;
    if (!b_.open(f, Kind::Dict, n)) return nullptr;
    for (uint64_t i = 0; i < n; ++i)
      if (!b_.put_key(f, element(level + 1, true)) ||
          !b_.put_value(f, element(level + 1, false)))
        return nullptr;
    return b_.finish(f);
  }

  // An element: the leaves that fill most containers are made here,
  // without the call and the dispatch of value().
  [[gnu::always_inline]] PyObject* element(uint32_t level, bool key) noexcept {
    const ParsedData& d = nodes_[at_];
    switch (d.kind()) {
      case Kind::None: return leaf<Kind::None>(d, key);
      case Kind::Int: return leaf<Kind::Int>(d, key);
      case Kind::Float: return leaf<Kind::Float>(d, key);
      case Kind::String: return leaf<Kind::String>(d, key);
      default: return value(level);
    }
  }
  template <Kind K>
  [[gnu::always_inline]] PyObject* leaf(const ParsedData& d, bool key) noexcept {
    if (!signals_.tick()) [[unlikely]]
      return python();
    ++at_;
    return b_.make<K>(d, key);
  }
  PyObject* python() noexcept {
    err_.python();
    return nullptr;
  }

  const ParsedData* nodes_;
  size_t at_ = 0;
  Builder& b_;
  utils::Error& err_;
  utils::StackGuard guard_;
  utils::SignalCheck signals_;
};

// Tapes up to this many nodes are built with the collector as it is.
constexpr size_t kQuietFrom = 64;

// Every container made here is new and acyclic: a collection triggered by
// their sheer number would only walk them in vain. The result pair too is
// made before the collector is back, so that making it schedules no pass
// over the new tree. A small message makes too few containers to matter,
// and leaves the collector alone. Out of line: the builder's stack guard
// starts here.
template <class Fill>
[[gnu::noinline]] bool build(utils::Interp& interp, const options::DecodeOptions& opt,
                             bool quiet, uint64_t end, utils::Ref& out, utils::Error& err,
                             Fill fill) noexcept {
  int was_enabled = quiet ? PyGC_Disable() : 0;
  {
    Builder b(interp, opt, err);
    Ref value(fill(b));
    Ref position(value ? PyLong_FromUnsignedLongLong(end) : nullptr);
    if (value && !position) err.python();
    if (position) {
      out.reset(PyTuple_New(2));
      if (out) {
        PyTuple_SET_ITEM(out.get(), 0, value.release());
        PyTuple_SET_ITEM(out.get(), 1, position.release());
      } else {
        err.python();
      }
    }
  }
  if (was_enabled) PyGC_Enable();
  return static_cast<bool>(out);
}

}  // namespace

bool build_from_tape(utils::Interp& interp, const Tape& tape, const options::DecodeOptions& opt,
                     uint64_t end, utils::Ref& out, utils::Error& err) noexcept {
  return build(interp, opt, tape.size() > kQuietFrom, end, out, err,
               [&](Builder& b) { return Replay(tape, b, err).value(1); });
}

bool build_from_walk(utils::Interp& interp, Input<NullTracer>& in, options::DecodeOptions& opt,
                     uint64_t offset, const options::DecodeLimits& limits, uint64_t end,
                     utils::Ref& out, utils::Error& err) noexcept {
  return build(interp, opt, true, end, out, err, [&](Builder& b) -> PyObject* {
    // The caches fill again as the first walk filled them.
    opt.restart();
    Input<NullTracer> again{in.data, in.length, in.tracer, err, in.arena};
    again.first_walk = &in.arena;
    Walker<NullTracer, Builder> walker(again, opt, limits, b);
    uint64_t at;
    ParsedData top;
    return walker.decode(offset, 1, at, top) ? b.result() : nullptr;
  });
}

}  // namespace dec
