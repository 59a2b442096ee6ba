// The module `vantlo`: its definition and its function table. Every function
// converts its arguments, calls one operation and converts the result. The
// functions are bound to the module object, whose state holds the objects of
// the interpreter that imported it (py::Interp).
#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "binding.hpp"
#include "dec/decode.hpp"
#include "enc/pack.hpp"
#include "options/limits.hpp"
#include "shadow/explain.hpp"
#include "errors/exception.hpp"
#include "io/file.hpp"
#include "py/internals.hpp"
#include "utils/memory.hpp"
#include "py/pyapi.hpp"
#include "utils/zlib.hpp"

namespace {

using errors::Error;
using py::Ref;

// Each function's parameters, in order: the arguments are matched against
// them and its text signature is made from them.
constexpr const char* const checksum_parameters[] = {"bts"};
constexpr const char* const checksum_file_parameters[] = {"fd"};
constexpr const char* const decode_varint_parameters[] = {"buffer", "offset"};
constexpr const char* const encode_varint_parameters[] = {"number"};
constexpr const char* const encode_float_parameters[] = {"value"};
constexpr const char* const pack_parameters[] = {"data", "protocol_version", "max_depth",
                                                 "float_limit", "string_length_limit"};
constexpr const char* const packf_parameters[] = {"py_file",     "data",
                                                  "protocol_version", "max_depth",
                                                  "float_limit", "string_length_limit"};
constexpr const char* const unpack_parameters[] = {"buffer", "offset", "max_depth"};
constexpr const char* const unpackf_parameters[] = {"fd", "offset", "max_depth"};
constexpr const char* const explains_parameters[] = {"buffer", "offset", "max_depth"};
constexpr const char* const explain_parameters[] = {"file_descriptor", "py_file", "offset",
                                                    "max_depth"};

// The arguments as `a`, in parameter order: the caller's own array when all
// are given by position, which is how most calls come.
#define VANTLO_PARAMS(fn)                                                        \
  constexpr size_t fn##_count = std::size(fn##_parameters);                      \
  PyObject* fn##_matched[fn##_count];                                            \
  PyObject* const* a = args;                                                     \
  if (kwnames || static_cast<size_t>(nargs) != fn##_count) {                     \
    if (!binding::match(#fn, fn##_parameters, fn##_count, args, nargs, kwnames,  \
                        fn##_matched))                                           \
      return nullptr;                                                            \
    a = fn##_matched;                                                            \
  }

using Args = PyObject* const*;

// The arguments that pack and packf share, converted in parameter order;
// the limits are clamped once, here.
struct PackArgs {
  uint8_t protocol_version;
  options::EncodeLimits limits;

  bool convert(PyObject* const* a) noexcept {
    int32_t max_depth, string_length_limit;
    double float_limit;
    if (!binding::to_u8(a[0], "protocol_version", protocol_version) ||
        !binding::to_i32(a[1], "max_depth", max_depth) ||
        !binding::to_f64(a[2], "float_limit", float_limit) ||
        !binding::to_i32(a[3], "string_length_limit", string_length_limit))
      return false;
    limits = options::EncodeLimits::clamp(max_depth, float_limit, string_length_limit);
    return true;
  }
};

[[gnu::always_inline]] inline bool to_limits(PyObject* o, options::DecodeLimits& limits) noexcept {
  int32_t max_depth;
  if (!binding::to_i32(o, "max_depth", max_depth)) return false;
  limits = options::DecodeLimits::clamp(max_depth);
  return true;
}

// The (buffer, offset, max_depth) arguments of unpack and explains.
struct ReadArgs {
  binding::InputBytes buffer;
  uint64_t offset;
  options::DecodeLimits limits;

  bool convert(py::Interp& interp, PyObject* const* a) noexcept {
    return binding::to_input(interp, a[0], "buffer", buffer) &&
           binding::to_u64(a[1], "offset", offset) && to_limits(a[2], limits);
  }
};

// A descriptor, an offset and a depth limit, as `unpackf` and `explain` take
// them (the descriptor's name and the arguments' places differ).
struct FileArgs {
  int64_t fd;
  uint64_t offset;
  options::DecodeLimits limits;

  bool convert(PyObject* fd_arg, const char* fd_name, PyObject* offset_arg,
               PyObject* depth_arg) noexcept {
    return binding::to_i64(fd_arg, fd_name, fd) && binding::to_u64(offset_arg, "offset", offset) &&
           to_limits(depth_arg, limits);
  }
};

PyObject* checksum(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(checksum);
  const uint8_t* data;
  size_t size;
  if (!binding::to_bytes_view(a[0], "bts", data, size)) return nullptr;
  return PyLong_FromUnsignedLong(utils::adler32(1, data, size));
}

PyObject* checksum_file(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(checksum_file);
  int64_t fd;
  if (!binding::to_i64(a[0], "fd", fd)) return nullptr;
  Error err;
  uint32_t sum;
  if (!io::adler(fd, sum, err)) return errors::raise(err);
  return PyLong_FromUnsignedLong(sum);
}

PyObject* decode_varint(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(decode_varint);
  binding::InputBytes buffer;
  uint64_t offset;
  if (!binding::to_input(py::Interp::of(self), a[0], "buffer", buffer) ||
      !binding::to_u64(a[1], "offset", offset))
    return nullptr;
  Error err;
  uint64_t value, length;
  if (!dec::decode_varint(buffer.data(), buffer.size(), offset, value, length, err))
    return errors::raise(err);
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(value),
                       static_cast<unsigned long long>(length));
}

PyObject* encode_varint(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(encode_varint);
  uint64_t number;
  if (!binding::to_u64(a[0], "number", number)) return nullptr;
  Error err;
  Ref out;
  if (!enc::varint_bytes(number, out, err)) return errors::raise(err);
  return out.release();
}

PyObject* encode_float(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(encode_float);
  double value;
  if (!binding::to_f64(a[0], "value", value)) return nullptr;
  Error err;
  Ref out;
  if (!enc::float_bytes(py::Interp::of(self), value, out, err)) return errors::raise(err);
  return out.release();
}

PyObject* pack(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(pack);
  PackArgs p;
  if (!p.convert(a + 1)) return nullptr;
  Error err;
  Ref out;
  if (!enc::pack(self, a[0], p.protocol_version, p.limits, out, err))
    return errors::raise(err);
  return out.release();
}

PyObject* packf(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(packf);
  PackArgs p;
  if (!p.convert(a + 2)) return nullptr;
  Error err;
  if (!enc::pack_to_file(py::Interp::of(self), a[0], a[1], p.protocol_version, p.limits, err))
    return errors::raise(err);
  Py_RETURN_NONE;
}

PyObject* unpack(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(unpack);
  py::Interp& interp = py::Interp::of(self);
  ReadArgs in;
  if (!in.convert(interp, a)) return nullptr;
  Error err;
  PyObject* pair = dec::unpack(interp, in.buffer.data(), in.buffer.size(), in.offset, in.limits,
                               err);
  return pair ? pair : errors::raise(err);
}

PyObject* unpackf(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(unpackf);
  FileArgs in;
  if (!in.convert(a[0], "fd", a[1], a[2])) return nullptr;
  Error err;
  PyObject* pair = dec::unpack_from_file(py::Interp::of(self), in.fd, in.offset, in.limits, err);
  return pair ? pair : errors::raise(err);
}

PyObject* explains(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(explains);
  ReadArgs in;
  if (!in.convert(py::Interp::of(self), a)) return nullptr;
  Error err;
  Ref report;
  if (!shadow::explains(in.buffer.data(), in.buffer.size(), in.offset, in.limits, report, err))
    return errors::raise(err);
  return report.release();
}

PyObject* explain(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  VANTLO_PARAMS(explain);
  FileArgs in;
  if (!in.convert(a[0], "file_descriptor", a[2], a[3])) return nullptr;
  Error err;
  if (!shadow::explain(py::Interp::of(self), in.fd, a[1], in.offset, in.limits, err))
    return errors::raise(err);
  Py_RETURN_NONE;
}

// A function's name as a template argument.
template <size_t N>
struct Name {
  char text[N];
  consteval Name(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// "name(a, b)\n--\n\n": a docstring that holds only the text signature,
// which CPython reads into __text_signature__ and leaves __doc__ None.
template <Name fn, const auto& parameters>
consteval auto text_signature() {
  constexpr size_t length = [] {
    size_t n = sizeof(fn.text) - 1 + 2 + 5;  // the name, "(", ")", "\n--\n\n"
    for (size_t i = 0; i < std::size(parameters); ++i)
      n += std::string_view(parameters[i]).size() + (i ? 2 : 0);
    return n;
  }();
  std::array<char, length + 1> out{};
  size_t at = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) out[at++] = c;
  };
  put(std::string_view(fn.text, sizeof(fn.text) - 1));
  put("(");
  for (size_t i = 0; i < std::size(parameters); ++i) {
    if (i) put(", ");
    put(parameters[i]);
  }
  put(")\n--\n\n");
  return out;
}

template <Name fn, const auto& parameters>
constexpr auto kSignature = text_signature<fn, parameters>();

#define VANTLO_FUNCTION(fn)                                                      \
  {                                                                              \
    #fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),    \
        METH_FASTCALL | METH_KEYWORDS, kSignature<#fn, fn##_parameters>.data()   \
  }

PyMethodDef functions[] = {
    VANTLO_FUNCTION(checksum),      VANTLO_FUNCTION(checksum_file), VANTLO_FUNCTION(decode_varint),
    VANTLO_FUNCTION(encode_varint), VANTLO_FUNCTION(encode_float),  VANTLO_FUNCTION(pack),
    VANTLO_FUNCTION(packf),         VANTLO_FUNCTION(unpack),        VANTLO_FUNCTION(unpackf),
    VANTLO_FUNCTION(explains),      VANTLO_FUNCTION(explain),       {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (!py::Interp::of(module).load() || !py::check_internals(module)) return -1;
  return PyModule_AddFunctions(module, functions);
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  return py::Interp::of(module).traverse(visit, arg);
}

// No m_clear: the state is released when the module is freed, not before,
// so that the functions find their objects for as long as anything can call
// them. A cycle through the state passes through objects that the collector
// clears anyway (a class, a module's dict).
void free_module(void* module) { py::Interp::of(static_cast<PyObject*>(module)).clear(); }

// Each interpreter that imports the module gets a module object of its own,
// with its own state. The definition declares nothing about interpreters, so
// the interpreter's default applies: legacy sub-interpreters (which share the
// main one's lock) may import it, one with a lock of its own may not.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "vantlo",
    "",
    sizeof(py::Interp),
    nullptr,
    slots,
    traverse_module,
    nullptr,
    free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit_vantlo() {
  utils::set_up_heap();
  return PyModuleDef_Init(&definition);
}
