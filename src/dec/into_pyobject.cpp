#include "dec/into_pyobject.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "dec/walk.hpp"
#include "options/options.hpp"
#include "py/datetime.hpp"
#include "py/internals.hpp"
#include "py/pyapi.hpp"
#include "utils/stack.hpp"
#include "utils/utf8.hpp"

namespace dec {
namespace {

using errors::ErrorKind;
using py::Ref;

// Tapes up to this many nodes convert with the collector as it is.
constexpr size_t kQuietFrom = 64;

// The str of a String node's text, which the walk has validated.
[[gnu::always_inline]] inline PyObject* new_string(const ParsedData& d) noexcept {
  // One character: the interpreter's own object for it, made once.
  if (d.n() == 1) return PyUnicode_FromOrdinal(d.data[0]);
  if (d.ascii()) {
    size_t n = static_cast<size_t>(d.n());
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!s) return nullptr;
    auto* to = static_cast<uint8_t*>(PyUnicode_DATA(s));
    if (n <= 16)
      utils::copy_small(to, d.data, n);
    else if (n <= utils::kMediumCopy)
      utils::copy_medium(to, d.data, n);
    else
      std::memcpy(to, d.data, n);
    return s;
  }
  utils::Utf8Shape shape = utils::utf8_shape(d.data, d.n());
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(shape.chars), shape.max_char);
  if (!s) return nullptr;
  utils::decode_utf8(d.data, d.n(), PyUnicode_KIND(s), PyUnicode_DATA(s), shape.chars);
  return s;
}

// Scalars whose object needs nothing of the call: no zone, no offset, and
// taken alone, no cache entry to share.
bool plain(Kind k) noexcept {
  static_assert(Kind::String < Kind::DateTime && Kind::DateTime < Kind::List);
  return k <= Kind::String;
}
// The object of such a node: a new reference, or nullptr with the
// interpreter's exception set. Inline for a lone scalar.
[[gnu::always_inline]] inline PyObject* plain_object(const ParsedData& d) noexcept {
  switch (d.kind()) {
    case Kind::None: return Py_NewRef(Py_None);
    case Kind::True: return Py_NewRef(Py_True);
    case Kind::False: return Py_NewRef(Py_False);
    case Kind::EmptyBytes: return PyBytes_FromStringAndSize(nullptr, 0);
    case Kind::Bytes:
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data),
                                       static_cast<Py_ssize_t>(d.n()));
    case Kind::Int: return PyLong_FromLongLong(d.i);
    case Kind::Float: return py::new_float(d.f);
    default: return new_string(d);
  }
}
// The same out of line, for the values of containers: their commonest
// kinds have paths of their own, and the rest would only grow the loops.
[[gnu::noinline]] PyObject* plain_object_apart(const ParsedData& d) noexcept {
  return plain_object(d);
}

// One object per entry of a value cache that the stream refers back to:
// repeated values share it. Made on first use. An entry no reference reads
// is made like any other value.
class Shared {
 public:
  // `referenced`: the bits of the entries a reference reads, or nullptr
  // for none.
  explicit Shared(const uint64_t* referenced) noexcept : referenced_(referenced) {}
  [[gnu::always_inline]] ~Shared() {}
  // The object of entry slot - 1 as a new reference, made by make() the
  // first time; nullptr when make() fails.
  template <class Make>
  [[gnu::always_inline]] PyObject* get(unsigned slot, Make make) noexcept {
    unsigned i = slot - 1;
    if (!referenced_ || !(referenced_[i >> 6] >> (i & 63) & 1)) return make();
    if (objects_.has(i)) return py::new_ref(objects_[i]);
    PyObject* o = make();
    if (o) objects_.put(i, Py_NewRef(o));
    return o;
  }
  // The object of entry i, borrowed, if get() made it.
  [[gnu::always_inline]] PyObject* made(unsigned i) const noexcept {
    return objects_.has(i) ? objects_[i] : nullptr;
  }

 private:
  const uint64_t* referenced_;
  py::RefSlots<options::kMaxEntries> objects_;
};

// The objects of single values, made alike whether the nodes come from a
// tape or from a second walk: the call's shared cache entries, zones and
// offsets.
class Objects {
 public:
  Objects(py::Interp& interp, const options::DecodeOptions& opt, errors::Error& err) noexcept
      : interp_(interp),
        err_(err),
        strings_(opt.referenced(static_cast<unsigned>(errors::CacheKind::String))),
        ints_(opt.referenced(static_cast<unsigned>(errors::CacheKind::Int))),
        floats_(opt.referenced(static_cast<unsigned>(errors::CacheKind::Float))) {}
  Objects(const Objects&) = delete;
  Objects& operator=(const Objects&) = delete;
  // Inline: a small message has nothing to release but pays for a call.
  [[gnu::always_inline]] ~Objects() {}

 protected:
  PyObject* checked(PyObject* o) noexcept {
    if (!o) err_.python();
    return o;
  }

  // An int with a slot is beyond the small ones: the cache admits none.
  // SmallFirst tests for a small one first, for the elements of a tape,
  // which are mostly small; the second walk's builder, inlined at every
  // step of its walk, keeps the shorter test first.
  template <bool SmallFirst = false>
  [[gnu::always_inline]] PyObject* integer(const ParsedData& d) noexcept {
    if (SmallFirst && py::Interp::is_small_int(d.i)) return py::new_ref(interp_.small_int(d.i));
    if (d.slot()) return ints_.get(d.slot(), [&] { return checked(PyLong_FromLongLong(d.i)); });
    if (!SmallFirst && py::Interp::is_small_int(d.i)) return py::new_ref(interp_.small_int(d.i));
    return checked(PyLong_FromLongLong(d.i));
  }
  [[gnu::always_inline]] PyObject* real(const ParsedData& d) noexcept {
    if (d.slot()) return floats_.get(d.slot(), [&] { return make_float(d.f); });
    return make_float(d.f);
  }

  [[gnu::always_inline]] PyObject* make_float(double x) noexcept {
    return checked(py::new_float(x));
  }
  [[gnu::always_inline]] PyObject* string(const ParsedData& d) noexcept {
    // Repeated cached strings share one object: equal values, and dict keys
    // keep their computed hash.
    if (d.slot()) return strings_.get(d.slot(), [&] { return make_string(d); });
    return make_string(d);
  }

  // Dict keys repeat far beyond what the stream's string cache holds, and
  // from one call to the next. Short ASCII keys come from the interpreter's
  // key cache, which spares making the str and, on insertion, hashing it.
  // The tape's dicts look their keys up inline (kInline); the second
  // walk's builder, itself inlined at every step of the walk, calls out.
  template <bool kInline = false>
  [[gnu::always_inline]] PyObject* key_string(const ParsedData& d) noexcept {
    if constexpr (kInline) {
      if (d.slot()) return strings_.get(d.slot(), [&] { return inline_key(d); });
      return inline_key(d);
    } else {
      if (d.slot()) return strings_.get(d.slot(), [&] { return key(d); });
      return key(d);
    }
  }
  [[gnu::always_inline]] PyObject* inline_key(const ParsedData& d) noexcept {
    if (kept_key(d)) return kept(d);
    return key(d);
  }
  PyObject* key(const ParsedData& d) noexcept {
    if (!kept_key(d)) return make_string(d);
    return kept(d);
  }
  static bool kept_key(const ParsedData& d) noexcept {
    return d.ascii() && d.n() != 0 && d.n() <= py::KeyCache::kMaxKey;
  }
  [[gnu::always_inline]] PyObject* kept(const ParsedData& d) noexcept {
    return checked(interp_.keys().get(d.data, static_cast<size_t>(d.n())));
  }

  PyObject* make_string(const ParsedData& d) noexcept { return checked(new_string(d)); }

  // The objects of cache k's entries.
  Shared& shared(errors::CacheKind k) noexcept {
    return k == errors::CacheKind::Int ? ints_ : k == errors::CacheKind::Float ? floats_ : strings_;
  }

  // A value that is not a container, nor a DateTimeIana.
  PyObject* single(const ParsedData& d) noexcept {
    switch (d.kind()) {
      case Kind::Int: return integer(d);
      case Kind::Float: return real(d);
      case Kind::String: return string(d);
      // Local time: only the method knows the platform's.
      case Kind::DateTime: return checked(py::call_fromtimestamp(interp_, d.f, Py_None));
      case Kind::DateTimeOffset: return datetime_offset(d);
      default:
        if (plain(d.kind())) return checked(plain_object_apart(d));
        err_.set(ErrorKind::NoMemory);  // not for a checked stream
        return nullptr;
    }
  }

  PyObject* datetime_offset(const ParsedData& d) noexcept {
    // Whole: an offset beyond 32 bits is refused by datetime.timezone like
    // any other offset of a day or more, not read back by its low bits.
    int64_t seconds = d.offset();
    PyObject* tz = nullptr;
    for (const Offset& o : offsets_)
      if (o.seconds == seconds) {
        tz = o.zone;
        break;
      }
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
      if (!offsets_.full()) offsets_.add(Offset{seconds, Py_NewRef(tz)});
    }
    // datetime.timezone took it: less than a day.
    return checked(py::from_timestamp_at_offset(interp_, d.f, tz, static_cast<int>(seconds)));
  }

  // The date-time of a DateTimeIana node's stamp in the zone of key k, the
  // String node after it; `level` for the report of a lack of stack.
  PyObject* datetime_iana(double stamp, const ParsedData& k, uint32_t level) noexcept {
    // The zone lookup runs Python code (the zone database, imports).
    if (!guard_.room_for_python()) [[unlikely]] {
      err_.stack_depth_converting(level);
      return nullptr;
    }
    // No zone database holds a key this long; zoneinfo would only build a
    // message holding all of it.
    if (k.n() > kMaxZoneKey) [[unlikely]] {
      PyObject* not_found = interp_.imported(py::Class::ZoneInfoNotFoundError);
      if (!not_found) return checked(nullptr);
      err_.zone_key_long(Ref::borrow(not_found), k.data, k.n(), kZoneKeyShown);
      return nullptr;
    }
    // zoneinfo gives one object per key anyway; asking it once per key in a
    // call spares the lookups.
    for (const Zone& z : zones_) {
      if (z.size == k.n() && (z.key == k.data || utils::equal_bytes(z.key, k.data, z.size)))
        return checked(py::from_timestamp(interp_, stamp, z.zone));
    }
    Ref key(string(k));
    if (!key) return nullptr;
    PyObject* cls = interp_.imported(py::Class::ZoneInfo);
    if (!cls) return checked(nullptr);
    Ref tz(PyObject_CallOneArg(cls, key.get()));
    if (!tz) return checked(nullptr);
    if (!PyObject_TypeCheck(tz.get(), interp_.datetime()->TZInfoType)) {
      err_.type_test(std::move(tz), "tzinfo");
      return nullptr;
    }
    if (!zones_.full()) zones_.add(Zone{k.data, k.n(), Py_NewRef(tz.get())});
    return checked(py::from_timestamp(interp_, stamp, tz.get()));
  }

  // The zones made in the call: few distinct ones, found by a linear look.
  struct Zone {
    const uint8_t* key;  // the key's text, alive for the call
    uint64_t size;
    PyObject* zone;  // owned
    void drop() const noexcept { Py_DECREF(zone); }
  };
  struct Offset {
    int64_t seconds;
    PyObject* zone;  // owned
    void drop() const noexcept { Py_DECREF(zone); }
  };
  static constexpr unsigned kZones = 16;
  py::SmallCache<Zone, kZones> zones_;
  py::SmallCache<Offset, kZones> offsets_;

  static constexpr uint64_t kMaxZoneKey = 255;
  static constexpr size_t kZoneKeyShown = 64;

  py::Interp& interp_;
  errors::Error& err_;
  utils::StackGuard guard_;
  Shared strings_, ints_, floats_;
};

// The tape of a stream whose nodes all fit one, converted by recursing as
// the walk did. It makes no signal check: one would come once per interval
// of steps, which no tape reaches (nor does the walk that fills it, see
// KeepTape).
static_assert(KeepTape::kTapeNodes < py::SignalCheck::kInterval);
class Converter : Objects {
 public:
  Converter(py::Interp& interp, const Tape& tape, const options::DecodeOptions& opt,
            errors::Error& err) noexcept
      : Objects(interp, opt, err), next_(tape.data()) {}

  // A new reference to the object of the node at the cursor and everything
  // nested in it, or nullptr with err_ set.
  PyObject* convert(uint32_t level) noexcept {
    if (level >= utils::kStackCheckFrom && !guard_.room()) [[unlikely]] {
      err_.stack_depth_converting(level);
      return nullptr;
    }
    const ParsedData& d = *next_++;
    switch (d.kind()) {
      case Kind::DateTimeIana: return datetime_iana(d.f, *next_++, level);  // its key
      case Kind::List: return list(d.n(), level);
      case Kind::Tuple: return tuple(d.n(), level);
      case Kind::Set: return set(d.n(), level);
      case Kind::Dict: return dict(d.n(), level);
      default: return single(d);
    }
  }
 private:
  PyObject* dict_key(uint32_t level) noexcept {
    const ParsedData& d = *next_;
    if (d.kind() != Kind::String) return element(level);
    ++next_;
    return key_string<true>(d);
  }

  // An element of a container. The leaves that fill most containers are
  // made here, without the call and the dispatch of convert().
  [[gnu::always_inline]] PyObject* element(uint32_t level) noexcept {
    const ParsedData& d = *next_;
    switch (d.kind()) {
      case Kind::None: ++next_; return py::new_ref(Py_None);
      case Kind::True: ++next_; return py::new_ref(Py_True);
      case Kind::False: ++next_; return py::new_ref(Py_False);
      case Kind::Int: ++next_; return integer<true>(d);
      case Kind::Float: ++next_; return real(d);
      case Kind::String: ++next_; return string(d);
      default: return convert(level);
    }
  }

  // The collector tracks a list once it is whole (see ListFill).
  PyObject* list(uint64_t n, uint32_t level) noexcept {
    if (n == 0) return checked(PyList_New(0));
    py::ListFill list(static_cast<Py_ssize_t>(n));
    if (!list) return checked(nullptr);
    // Held in a register across the elements: nothing else reaches the
    // list until it is done.
    PyObject** items = list.items();
    for (uint64_t i = 0; i < n; ++i) {
      PyObject* item = element(level + 1);
      if (!item) {
        list.filled(static_cast<Py_ssize_t>(i));
        return nullptr;
      }
      items[i] = item;
    }
    return list.done();
  }

  // Tuples keep the free list: it holds thousands per size, and popping one
  // spares the allocator as well. Like a list, a tuple is tracked only once
  // it is whole; until then its empty slots would crash code that found it.
  PyObject* tuple(uint64_t n, uint32_t level) noexcept {
    if (n == 0) return checked(PyTuple_New(0));
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!tuple) return checked(nullptr);
    PyObject_GC_UnTrack(tuple.get());
    PyObject** items = &PyTuple_GET_ITEM(tuple.get(), 0);
    for (uint64_t i = 0; i < n; ++i) {
      PyObject* item = element(level + 1);
      if (!item) return nullptr;
      items[i] = item;
    }
    PyObject_GC_Track(tuple.get());
    return tuple.release();
  }

  PyObject* set(uint64_t n, uint32_t level) noexcept {
    Ref s(PySet_New(nullptr));
    if (!s) return checked(nullptr);
    for (uint64_t i = 0; i < n; ++i) {
      Ref item(element(level + 1));
      if (!item) return nullptr;
      if (PySet_Add(s.get(), item.get()) < 0) return checked(nullptr);
    }
    return s.release();
  }

  // Tracked by the collector once whole (see DictFill).
  PyObject* dict(uint64_t n, uint32_t level) noexcept {
    py::DictFill d(static_cast<Py_ssize_t>(n));
    if (!d) return checked(nullptr);
    for (uint64_t i = 0; i < n; ++i) {
      PyObject* key = dict_key(level + 1);
      if (!key) return nullptr;
      PyObject* value = element(level + 1);
      if (!value) {
        Py_DECREF(key);
        return nullptr;
      }
      if (!d.add(key, value)) return checked(nullptr);
    }
    return checked(d.done());
  }

  const ParsedData* next_;  // the node to convert next
};

// The policy of the second walk over a stream too long for its nodes to be
// kept: each value's object is made as the walk reads its node and held in
// hand (`last_`) until the container being filled takes it.
//
// Lists and tuples are tracked by the collector only once they are whole,
// so that no Python code run meanwhile (a signal handler, a zone lookup)
// can reach them through gc.get_objects() while they hold empty slots.
class Builder : Objects {
 public:
  // Inflated texts come from the first walk's arena.
  static constexpr bool keeps_texts = false;
  static constexpr bool rereads = true;

  Builder(py::Interp& interp, const options::DecodeOptions& opt, errors::Error& err) noexcept
      : Objects(interp, opt, err) {}
  ~Builder() { Py_XDECREF(last_); }

  // A container with elements, while it is filled: owned here until
  // close() hands it on, and released with what it holds if the walk stops
  // first.
  struct Filling {
    // The fill of a List or a Dict, made by open() as kind says.
    union {
      py::ListFill list;
      py::DictFill dict;
    };
    PyObject* obj = nullptr;     // Tuple, Set: owned
    PyObject* key = nullptr;     // Dict: the key whose value comes next, owned
    PyObject** items = nullptr;  // List, Tuple: their item slots
    Py_ssize_t at = 0;           // List, Tuple: the next item's index
    Kind kind = Kind::None;

    Filling() noexcept {}
    Filling(const Filling&) = delete;
    Filling& operator=(const Filling&) = delete;
    ~Filling() {
      if (kind == Kind::List) {
        list.filled(at);
        list.~ListFill();
      } else if (kind == Kind::Dict) {
        dict.~DictFill();
      }
      Py_XDECREF(key);
      Py_XDECREF(obj);
    }
  };

  bool pause() noexcept { return std::exchange(on_, false); }
  void resume(bool was) noexcept { on_ = was; }

  // A reference to entry i of cache k: its shared object in hand, if made,
  // as keep() would have it from the entry's node. Not for a date-time's
  // component or zone key, which keep() handles.
  [[gnu::always_inline]] bool take_shared(errors::CacheKind k, unsigned i) noexcept {
    if (!on_ || zone_pending_) return false;
    PyObject* o = shared(k).made(i);
    if (!o) return false;
    key_next_ = false;
    last_ = py::new_ref(o);
    return true;
  }

  // The object of a node, in hand, or, for a DateTimeIana, once its key
  // follows. Containers with elements are made by open(). Inline, so that
  // at each place of the walk only the kind it reads is left.
  [[gnu::always_inline]] bool keep(const ParsedData& d) noexcept {
    if (!on_) return true;
    bool key = std::exchange(key_next_, false);
    PyObject* o;
    switch (d.kind()) {
      case Kind::None: o = py::new_ref(Py_None); break;
      case Kind::True: o = py::new_ref(Py_True); break;
      case Kind::False: o = py::new_ref(Py_False); break;
      case Kind::Int: o = integer(d); break;
      case Kind::Float: o = real(d); break;
      case Kind::String:
        if (zone_pending_) [[unlikely]]
          o = zoned(d);
        else
          o = key ? key_string(d) : string(d);
        break;
      case Kind::List:
      case Kind::Tuple:
      case Kind::Set:
      case Kind::Dict:
        if (d.n()) return true;
        o = empty(d.kind());
        break;
      case Kind::DateTimeIana:
        zone_pending_ = true;
        stamp_ = d.f;
        return true;
      default: o = other(d); break;
    }
    last_ = o;  // the walk hands each object on before it makes the next
    return o;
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
        new (&f.list) py::ListFill(static_cast<Py_ssize_t>(n));
        if (!f.list) return checked(nullptr);
        f.items = f.list.items();
        return true;
      case Kind::Tuple:
        // Tuples keep the free list: it holds thousands per size, and
        // popping one spares the allocator as well.
        f.obj = PyTuple_New(static_cast<Py_ssize_t>(n));
        if (!f.obj) return checked(nullptr);
        PyObject_GC_UnTrack(f.obj);
        f.items = &PyTuple_GET_ITEM(f.obj, 0);
        return true;
      case Kind::Set: f.obj = PySet_New(nullptr); break;
      default:
        // Tracked by the collector once whole (see DictFill).
        new (&f.dict) py::DictFill(static_cast<Py_ssize_t>(n));
        return f.dict || checked(nullptr);
    }
    return checked(f.obj) != nullptr;
  }

  // The object in hand goes into the container: after each element of a
  // list, tuple or set, after each key and each value of a dict (the key
  // announced before it is read).
  bool add(Filling& f) noexcept {
    PyObject* o = take();
    if (!o) return false;
    if (f.items) [[likely]] {
      f.items[f.at++] = o;
      return true;
    }
    int r = PySet_Add(f.obj, o);
    Py_DECREF(o);
    return r == 0 || checked(nullptr);
  }
  void next_key() noexcept { key_next_ = true; }
  bool add_key(Filling& f) noexcept {
    f.key = take();
    return f.key;
  }
  bool add_value(Filling& f) noexcept {
    PyObject* o = take();
    if (!o) return false;
    return f.dict.add(std::exchange(f.key, nullptr), o) || checked(nullptr);
  }

  // The container, whole, becomes the object in hand.
  [[gnu::always_inline]] bool close(Filling& f) noexcept {
    --open_;
    if (f.kind == Kind::List) {
      f.list.filled(f.at);
      last_ = f.list.done();
    } else if (f.kind == Kind::Dict) {
      last_ = checked(f.dict.done());
      return last_ != nullptr;
    } else {
      last_ = std::exchange(f.obj, nullptr);
      if (f.kind == Kind::Tuple) PyObject_GC_Track(last_);
    }
    return true;
  }

  // The top value, once the walk is over; a new reference.
  PyObject* result() noexcept { return std::exchange(last_, nullptr); }

 private:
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
  [[gnu::noinline]] PyObject* other(const ParsedData& d) noexcept { return single(d); }
  [[gnu::noinline]] PyObject* zoned(const ParsedData& k) noexcept {
    zone_pending_ = false;
    return datetime_iana(stamp_, k, open_ + 1);
  }

  // The walk's object in hand, owned; only the top value is left at the end.
  PyObject* last_ = nullptr;
  double stamp_ = 0;   // of the DateTimeIana whose key comes next
  uint32_t open_ = 0;  // containers being filled
  bool key_next_ = false;
  bool zone_pending_ = false;
  bool on_ = true;
};

// The pair (value, end) that unpack returns, made before the collector is
// back, so that making it schedules no pass over the new tree.
[[gnu::always_inline]] inline void pair(py::Interp& interp, PyObject* value, uint64_t end,
                                        py::Ref& out, errors::Error& err) noexcept {
  Ref v(value);
  if (!v) return;
  // A small message ends at a small position.
  Ref position(end <= static_cast<uint64_t>(py::Interp::kSmallIntHigh)
                   ? Py_NewRef(interp.small_int(static_cast<int64_t>(end)))
                   : PyLong_FromUnsignedLongLong(end));
  if (!position) {
    err.python();
    return;
  }
  PyObject* t = PyTuple_New(2);
  if (!t) {
    err.python();
    return;
  }
  PyTuple_SET_ITEM(t, 0, v.release());
  PyTuple_SET_ITEM(t, 1, position.release());
  // The caller's out holds nothing: released, it is known to be empty, and
  // taking the pair releases nothing.
  (void)out.release();
  out.reset(t);
}

}  // namespace

// Every container made here is new and acyclic: a collection triggered by
// their sheer number would only walk them in vain. A small message makes
// too few containers to matter, and leaves the collector alone.
bool into_pyobject(py::Interp& interp, const Tape& tape, const options::DecodeOptions& opt,
                   uint64_t end, py::Ref& out, errors::Error& err) noexcept {
  bool quiet = tape.size() > kQuietFrom;
  int was_enabled = quiet ? PyGC_Disable() : 0;
  {
    Converter c(interp, tape, opt, err);
    pair(interp, c.convert(1), end, out, err);
  }
  if (was_enabled) PyGC_Enable();
  return static_cast<bool>(out);
}

// A lone scalar, the commonest message of all, needs no converter, nor its
// frame.
PyObject* plain_into_pyobject(py::Interp& interp, ParsedData d, uint64_t end,
                              errors::Error& err) noexcept {
  PyObject* o = plain_object(d);
  if (!o) err.python();
  Ref out;
  pair(interp, o, end, out, err);
  return out.release();
}

bool lone_into_pyobject(py::Interp& interp, const Tape& tape, const options::DecodeOptions& opt,
                        uint64_t end, py::Ref& out, errors::Error& err) noexcept {
  const ParsedData& d = tape.data()[0];
  if (!plain(d.kind())) return into_pyobject(interp, tape, opt, end, out, err);
  out.reset(plain_into_pyobject(interp, d, end, err));
  return static_cast<bool>(out);
}

bool build_from_walk(py::Interp& interp, Input<NullTracer>& in, options::DecodeOptions& opt,
                     uint64_t offset, const options::DecodeLimits& limits, uint64_t end,
                     py::Ref& out, errors::Error& err) noexcept {
  int was_enabled = PyGC_Disable();
  {
    Builder b(interp, opt, err);
    // The caches fill again as the first walk filled them.
    opt.restart();
    Input<NullTracer> again{in.data, in.length, in.tracer, err, in.arena};
    again.first_walk = &in.arena;
    Walker<NullTracer, Builder> walker(again, opt, limits, b);
    uint64_t at;
    ParsedData top;
    pair(interp, walker.decode(offset, 1, at, top) ? b.result() : nullptr, end, out, err);
  }
  if (was_enabled) PyGC_Enable();
  return static_cast<bool>(out);
}

}  // namespace dec
