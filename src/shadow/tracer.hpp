// Writes the explain report's lines into a sink: each event's words
// (shadow/lines.hpp) with the walk's values in their slots.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "dec/readers.hpp"
#include "shadow/lines.hpp"
#include "errors/error.hpp"
#include "utils/memory.hpp"
#include "utils/numbers.hpp"

namespace shadow {

template <class Sink>
class Tracer {
 public:
  static constexpr bool active = true;
  static constexpr bool calls_python = Sink::calls_python;

  Tracer(Sink& sink, errors::Error& err) noexcept : sink_(sink), err_(err) {}

  // The line of event E for a value at nesting level `level`: an indented
  // line starts with min(level, 11) - 1 tabs.
  template <Event E, class... Values>
  bool on(uint32_t level, const Values&... values) noexcept {
    constexpr int kSlots = slots(words(E).text);
    static_assert(kSlots == sizeof...(Values), "one value for each slot of the event's words");
    line_.clear();
    if constexpr (words(E).indented) {
      static const uint8_t kTabs[10] = {'\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t', '\t'};
      line_.append(kTabs, (level < 11 ? level : 11) - 1);
    }
    fill<E>(std::index_sequence_for<Values...>{}, values...);
    line_.push('\n');
    return emit();
  }

  // An error the dispatcher also writes where it happens, unindented.
  bool error_line(const errors::Error& e) noexcept {
    line_.clear();
    errors::own_message(e, errors::Dialect::Explain, line_);
    line_.push('\n');
    return emit();
  }

 private:
  template <Event E, size_t... I, class... Values>
  void fill(std::index_sequence<I...>, const Values&... values) noexcept {
    static constexpr Pieces<sizeof...(I)> kPieces = pieces<sizeof...(I)>(words(E).text);
    const char* text = words(E).text;
    ((piece(text + kPieces.start[I], kPieces.length[I]), append(values)), ...);
    piece(text + kPieces.start[sizeof...(I)], kPieces.length[sizeof...(I)]);
  }
  void piece(const char* s, size_t n) noexcept {
    line_.append(reinterpret_cast<const uint8_t*>(s), n);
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
  // Upper-case digits without leading zeros.
  void append(const dec::Hex& v) noexcept {
    static const char kDigits[] = "0123456789ABCDEF";
    uint8_t hex[2] = {static_cast<uint8_t>(kDigits[v.v >> 4]), static_cast<uint8_t>(kDigits[v.v & 15])};
    if (v.v >= 16)
      line_.append(hex, 2);
    else
      line_.append(hex + 1, 1);
  }
  template <class T>
  std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>> append(const T& v) noexcept {
    number([&v](char* at) { return utils::write_uint(at, v); });
  }

  bool emit() noexcept {
    if (line_.failed()) {
      err_.set(errors::ErrorKind::NoMemory);
      return false;
    }
    if (sink_.write(line_.data(), line_.size())) return true;
    // The file-like sink has said why; the in-memory one only runs out.
    if (!err_) err_.set(errors::ErrorKind::NoMemory);
    return false;
  }

  Sink& sink_;
  errors::Error& err_;
  utils::Buffer line_;
};

}  // namespace shadow
