/*
 * Releases the references that string cache entries hold on their source strs.
 */
#include "options/options.hpp"

namespace options {

void Options::release_strings() noexcept {
  string_cache_.each([](const CachedString& s) { Py_DECREF(s.origin); });
}

}  // namespace options
