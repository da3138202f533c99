#include "tui/color_support.hpp"

#include <cstdlib>
#include <string_view>

#include <utf8proc.h>

namespace orvane_tui {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) {
      return false;
    }
    p += len;
    left -= len;
  }
  return true;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  if (!is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

bool supports_color(const ColorEnvironment& env) {
  if (env.no_color) {
    return false;
  }
  if (env.force_color || env.ci) {
    return true;
  }
  if (!env.term) {
    return false;
  }
  return *env.term != "dumb";
}

bool supports_color() {
  return supports_color(ColorEnvironment{env_utf8("NO_COLOR"),
                                         env_utf8("FORCE_COLOR"),
                                         env_utf8("CI"), env_utf8("TERM")});
}

}  // namespace orvane_tui
