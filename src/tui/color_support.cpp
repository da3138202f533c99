/*
 * Decides whether output may carry ANSI colour from four environment variables and whether the
 * stream is a terminal. supports_color(fd) reads each variable through env_utf8, which drops
 * values utf8proc rejects, and passes them to the pure overload.
 */
#include "tui/color_support.hpp"

#include <unistd.h>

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
    // utf8proc_iterate gives a negative length for a malformed sequence; a length of zero would
    // not advance.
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

namespace {

bool turned_on(const std::optional<std::string>& value) {
  // An empty value or "0" does not force colour, so FORCE_COLOR=0 leaves the terminal test to
  // decide.
  return value && !value->empty() && *value != "0";
}

}  // namespace

bool supports_color(const ColorEnvironment& env, bool is_terminal) {
  if (env.no_color && !env.no_color->empty()) {
    return false;
  }
  if (turned_on(env.force_color) || turned_on(env.clicolor_force)) {
    return true;
  }
  return is_terminal && env.term && *env.term != "dumb";
}

bool supports_color(int fd) {
  return supports_color(
      ColorEnvironment{env_utf8("NO_COLOR"), env_utf8("FORCE_COLOR"),
                       env_utf8("CLICOLOR_FORCE"), env_utf8("TERM")},
      ::isatty(fd) == 1);
}

}  // namespace orvane_tui
