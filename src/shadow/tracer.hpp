// Writes the explain report's lines into a sink.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "dec/readers.hpp"
#include "utils/error.hpp"
#include "utils/numbers.hpp"

namespace shadow {

template <class Sink>
class Tracer {
 public:
  static constexpr bool active = true;

  explicit Tracer(Sink& sink) noexcept : sink_(sink) {}

  // One line at nesting level `level`: min(level, 11) - 1 tabs, the parts,
  // a newline. Level 1 lines (and the frame) have no indent.
  template <class... Parts>
  bool line(uint32_t level, const Parts&... parts) noexcept {
    line_.clear();
    uint32_t tabs = (level < 11 ? level : 11) - 1;
    line_.append(tabs, '\t');
    (append(parts), ...);
    line_ += '\n';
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
    line_ = utils::message(e, utils::Dialect::Explain);
    return emit();
  }

 private:
  void append(const char* s) { line_ += s; }
  void append(const std::string& s) { line_ += s; }
  void append(const dec::Signed& v) { utils::append_int(line_, v.v); }
  void append(const dec::Real& v) { utils::append_float(line_, v.v); }
  void append(const dec::Text& t) { line_.append(reinterpret_cast<const char*>(t.p), t.n); }
  template <class T>
  std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>> append(const T& v) {
    utils::append_uint(line_, v);
  }

  bool emit() noexcept {
    return sink_.write(reinterpret_cast<const uint8_t*>(line_.data()), line_.size());
  }

  Sink& sink_;
  std::string line_;
};

}  // namespace shadow
