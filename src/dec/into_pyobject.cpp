#include "dec/into_pyobject.hpp"

#include <cstring>

#include "options/options.hpp"
#include "utils/pyapi.hpp"
#include "utils/stack.hpp"

namespace dec {
namespace {

using utils::ErrorKind;
using utils::Ref;

class Converter {
 public:
  Converter(const Tape& tape, utils::Error& err) noexcept : nodes_(tape.data()), err_(err) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    for (PyObject* s : strings_) Py_XDECREF(s);
    if (keys_) {
      for (size_t i = 0; i < kKeySlots; ++i) Py_XDECREF(keys_[i]);
      mi_free(keys_);
    }
  }

  // A new reference to the object of the node at the cursor and everything
  // nested in it, or nullptr with err_ set.
  PyObject* convert(uint32_t level) noexcept {
    if (level >= utils::kStackCheckFrom && !guard_.room()) [[unlikely]] {
      err_.stack_depth_converting(level);
      return nullptr;
    }
    if (!signals_.tick()) [[unlikely]]
      return checked(nullptr);
    const ParsedData& d = nodes_[at_++];
    switch (d.kind()) {
      case Kind::None: return Py_NewRef(Py_None);
      case Kind::True: return Py_NewRef(Py_True);
      case Kind::False: return Py_NewRef(Py_False);
      case Kind::EmptyBytes: return checked(PyBytes_FromStringAndSize(nullptr, 0));
      case Kind::Bytes:
        return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data),
                                                 static_cast<Py_ssize_t>(d.n())));
      case Kind::Int: return checked(PyLong_FromLongLong(d.i));
      case Kind::Float: return checked(PyFloat_FromDouble(d.f));
      case Kind::String: return string(d);
      case Kind::DateTime: return datetime(d.f, Py_None);
      case Kind::DateTimeOffset: return datetime_offset(d);
      case Kind::DateTimeIana: return datetime_iana(d, level);
      case Kind::List: return sequence(d.n(), level, PyList_New, list_set);
      case Kind::Tuple: return sequence(d.n(), level, PyTuple_New, tuple_set);
      case Kind::Set: return set(d.n(), level);
      case Kind::Dict: return dict(d.n(), level);
    }
    return nullptr;
  }

 private:
  static void list_set(PyObject* o, Py_ssize_t i, PyObject* v) { PyList_SET_ITEM(o, i, v); }
  static void tuple_set(PyObject* o, Py_ssize_t i, PyObject* v) { PyTuple_SET_ITEM(o, i, v); }

  PyObject* checked(PyObject* o) noexcept {
    if (!o) err_.python();
    return o;
  }

  PyObject* string(const ParsedData& d) noexcept {
    // Repeated cached strings share one object: equal values, and dict keys
    // keep their computed hash.
    if (d.slot()) {
      PyObject*& shared = strings_[d.slot() - 1];
      if (shared) return Py_NewRef(shared);
      PyObject* s = make_string(d);
      if (s) shared = Py_NewRef(s);
      return s;
    }
    return make_string(d);
  }

  // Dict keys repeat far beyond what the stream's string cache holds. Short
  // ASCII keys share one object per text within the call, which spares
  // making the str and, on insertion, hashing it again.
  PyObject* dict_key(uint32_t level) noexcept {
    const ParsedData& d = nodes_[at_];
    if (d.kind() != Kind::String || d.slot() || !d.ascii() || d.n() == 0 || d.n() > kMaxSharedKey)
      return convert(level);
    ++at_;
    if (!keys_) {
      keys_ = static_cast<PyObject**>(mi_calloc(kKeySlots, sizeof(PyObject*)));
      if (!keys_) return make_string(d);
    }
    uint64_t h = 0x9E3779B97F4A7C15ull * (d.n() + 1);
    for (uint64_t i = 0; i < d.n(); ++i) h = (h ^ d.data[i]) * 0x100000001b3ull;
    for (size_t i = h & (kKeySlots - 1), probes = 0; probes < 8; i = (i + 1) & (kKeySlots - 1), ++probes) {
      PyObject* k = keys_[i];
      if (!k) {
        PyObject* made = make_string(d);
        if (made && key_count_ < kKeySlots / 2) {
          keys_[i] = Py_NewRef(made);
          ++key_count_;
        }
        return made;
      }
      if (static_cast<uint64_t>(PyUnicode_GET_LENGTH(k)) == d.n() &&
          std::memcmp(PyUnicode_DATA(k), d.data, d.n()) == 0)
        return Py_NewRef(k);
    }
    return make_string(d);
  }

  PyObject* make_string(const ParsedData& d) noexcept {
    if (d.ascii()) {
      PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(d.n()), 127);
      if (!s) return checked(s);
      if (d.n()) std::memcpy(PyUnicode_DATA(s), d.data, d.n());
      return s;
    }
    return checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(d.data),
                                        static_cast<Py_ssize_t>(d.n()), "strict"));
  }

  template <class New, class Set>
  PyObject* sequence(uint64_t n, uint32_t level, New make, Set put) noexcept {
    Ref seq(make(static_cast<Py_ssize_t>(n)));
    if (!seq) return checked(nullptr);
    for (uint64_t i = 0; i < n; ++i) {
      PyObject* item = convert(level + 1);
      if (!item) return nullptr;
      put(seq.get(), static_cast<Py_ssize_t>(i), item);
    }
    return seq.release();
  }

  PyObject* set(uint64_t n, uint32_t level) noexcept {
    Ref s(PySet_New(nullptr));
    if (!s) return checked(nullptr);
    for (uint64_t i = 0; i < n; ++i) {
      Ref item(convert(level + 1));
      if (!item) return nullptr;
      if (PySet_Add(s.get(), item.get()) < 0) return checked(nullptr);
    }
    return s.release();
  }

  PyObject* dict(uint64_t n, uint32_t level) noexcept {
    // Sized up front so that filling it never resizes.
    Ref d(n > 5 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(n)) : PyDict_New());
    if (!d) return checked(nullptr);
    for (uint64_t i = 0; i < n; ++i) {
      Ref key(dict_key(level + 1));
      if (!key) return nullptr;
      Ref value(convert(level + 1));
      if (!value) return nullptr;
      if (PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return checked(nullptr);
    }
    return d.release();
  }

  PyObject* datetime(double ts, PyObject* tz) noexcept {
    PyDateTime_CAPI* api = utils::datetime_api();
    Ref stamp(PyFloat_FromDouble(ts));
    if (!stamp) return checked(nullptr);
    Ref args(PyTuple_Pack(2, stamp.get(), tz));
    if (!args) return checked(nullptr);
    return checked(api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType),
                                               args.get(), nullptr));
  }

  PyObject* datetime_offset(const ParsedData& d) noexcept {
    PyDateTime_CAPI* api = utils::datetime_api();
    // The offset is taken as a signed 32-bit number.
    int seconds = static_cast<int32_t>(static_cast<uint32_t>(d.n()));
    Ref delta(api->Delta_FromDelta(0, seconds, 0, 1, api->DeltaType));
    if (!delta) return checked(nullptr);
    Ref tz(api->TimeZone_FromTimeZone(delta.get(), nullptr));
    if (!tz) return checked(nullptr);
    return datetime(d.f, tz.get());
  }

  PyObject* datetime_iana(const ParsedData& d, uint32_t level) noexcept {
    // The zone lookup runs Python code (the zone database, imports).
    if (!guard_.room_for_python()) [[unlikely]] {
      err_.stack_depth_converting(level);
      return nullptr;
    }
    // No zone database holds a key this long; zoneinfo would only build a
    // message holding all of it.
    const ParsedData& k = nodes_[at_];
    if (k.n() > kMaxZoneKey) [[unlikely]] {
      err_.zone_key_long(k.data, k.n(), kZoneKeyShown);
      return nullptr;
    }
    Ref key(convert(0));  // the String node that follows
    if (!key) return nullptr;
    PyObject* cls = utils::imported(utils::Class::ZoneInfo);
    if (!cls) return checked(nullptr);
    Ref tz(PyObject_CallOneArg(cls, key.get()));
    if (!tz) return checked(nullptr);
    if (!PyObject_TypeCheck(tz.get(), utils::datetime_api()->TZInfoType)) {
      err_.type_test(std::move(tz), "tzinfo");
      return nullptr;
    }
    return datetime(d.f, tz.get());
  }

  static constexpr uint64_t kMaxZoneKey = 255;
  static constexpr size_t kZoneKeyShown = 64;
  static constexpr size_t kKeySlots = 1024;
  static constexpr uint64_t kMaxSharedKey = 64;

  const ParsedData* nodes_;
  size_t at_ = 0;
  PyObject** keys_ = nullptr;
  size_t key_count_ = 0;
  utils::Error& err_;
  utils::StackGuard guard_;
  utils::SignalCheck signals_;
  PyObject* strings_[options::kMaxEntries] = {};
};

}  // namespace

bool into_pyobject(const Tape& tape, utils::Ref& out, utils::Error& err) noexcept {
  // Every container made here is new and acyclic: a collection triggered by
  // their sheer number would only walk them in vain.
  int was_enabled = PyGC_Disable();
  Converter c(tape, err);
  out.reset(c.convert(1));
  if (was_enabled) PyGC_Enable();
  return static_cast<bool>(out);
}

}  // namespace dec
