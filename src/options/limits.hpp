// What the caller asked of one call, clamped once where the arguments are
// converted. Zero turns a limit or a form off.
#pragma once

#include <cstdint>

namespace options {

struct EncodeLimits {
  uint32_t max_depth = 0;            // deepest nesting level; 0: none
  uint64_t string_length_limit = 0;  // longer strings are compressed; 0: never
  double float_limit = 0.0;          // scaled floats below it; 0: never

  // Negative depths and string limits mean none; a negative float limit
  // turns the scaled forms off.
  static EncodeLimits clamp(int32_t max_depth, double float_limit,
                            int32_t string_length_limit) noexcept {
    return EncodeLimits{max_depth > 0 ? static_cast<uint32_t>(max_depth) : 0,
                        string_length_limit > 0 ? static_cast<uint64_t>(string_length_limit) : 0,
                        float_limit < 0 ? 0.0 : float_limit};
  }
};

struct DecodeLimits {
  uint32_t max_depth = 0;  // deepest nesting level; 0: none

  static DecodeLimits clamp(int32_t max_depth) noexcept {
    return DecodeLimits{max_depth > 0 ? static_cast<uint32_t>(max_depth) : 0};
  }
};

// encode_float writes its one value with these settings: any depth, short
// strings, and the scaled forms up to 2^28 - 1.
inline constexpr EncodeLimits kEncodeFloatLimits{1000, 100, 268435455.0};

}  // namespace options
