// Writes the explain report's lines into a sink.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dec/readers.hpp"
#include "utils/error.hpp"
#include "utils/memory.hpp"
#include "utils/numbers.hpp"

namespace shadow {

template <class Sink>
class Tracer {
 public:
  static constexpr bool active = true;
  static constexpr bool calls_python = Sink::calls_python;

  Tracer(Sink& sink, utils::Error& err) noexcept : sink_(sink), err_(err) {}

  // One line at nesting level `level`: min(level, 11) - 1 tabs, the parts,
  // a newline. Level 1 lines (and the frame) have no indent.
  template <class... Parts>
  bool line(uint32_t level, const Parts&... parts) noexcept {
    line_.clear();
    static const uint8_t kTabs[10] = {'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'};
    line_.append(kTabs, (level < 11 ? level : 11) - 1);
    (append(parts), ...);
    line_.push('\n');
    return emit();
  }

  bool header(uint64_t offset, uint8_t tag, uint32_t level) noexcept {
    static const char kHex[] = "0123456789ABCDEF";
    char hex[5] = {'0', 'x', 0, 0, 0};
    if (tag >= 16) {
      hex[2] = kHex[tag >> 4];
      hex[3] = kHex[tag & 15];
    } else {
      hex[2] = kHex[tag];
    }
    return line(1, "-------------- [Offset ", offset, "] [Tag ", static_cast<uint64_t>(tag), " / ",
                static_cast<const char*>(hex), "] [Nesting level ", static_cast<uint64_t>(level),
                "]---------------");
  }

  // An error the dispatcher also writes where it happens, unindented.
  bool error_line(const utils::Error& e) noexcept {
    line_.clear();
    utils::own_message(e, utils::Dialect::Explain, line_);
    line_.push('\n');
    return emit();
  }

 private:
  void append(const char* s) noexcept {
    line_.append(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
  }
  void append(const dec::Text& t) noexcept { line_.append(t.p, t.n); }
  template <class Write>
  void number(Write write) noexcept {
    if (uint8_t* room = line_.room(utils::kMaxNumberText)) {
      char* at = reinterpret_cast<char*>(room);
      line_.commit(static_cast<size_t>(write(at) - at));
    }
  }
  void append(const dec::Signed& v) noexcept {
    number([&v](char* at) { return utils::write_int(at, v.v); });
  }
  void append(const dec::Real& v) noexcept {
    number([&v](char* at) { return utils::write_float(at, v.v); });
  }
  template <class T>
  std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>> append(const T& v) noexcept {
    number([&v](char* at) { return utils::write_uint(at, v); });
  }

  bool emit() noexcept {
    if (line_.failed()) {
      err_.set(utils::ErrorKind::NoMemory);
      return false;
    }
    if (sink_.write(line_.data(), line_.size())) return true;
    // The file-like sink has said why; the in-memory one only runs out.
    if (!err_) err_.set(utils::ErrorKind::NoMemory);
    return false;
  }

  Sink& sink_;
  utils::Error& err_;
  utils::Buffer line_;
};

}  // namespace shadow
