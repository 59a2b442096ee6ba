#include "options/options.hpp"

namespace options {

Options::~Options() {
  string_cache_.each([](const CachedString& s) { Py_DECREF(s.origin); });
}

}  // namespace options
