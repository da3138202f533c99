#pragma once

// Whether plain progress lines may use ANSI colour.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_tui {

// The values of the variables as read from the environment; nullopt when a
// variable is absent or its value is not valid UTF-8.
struct ColorEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> force_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> term;
};

// NO_COLOR (non-empty) → no; FORCE_COLOR or CLICOLOR_FORCE (non-empty, not
// "0") → yes, even into a pipe; otherwise yes only on a terminal whose TERM
// is set and is not "dumb".
bool supports_color(const ColorEnvironment& env, bool is_terminal);

// supports_color over the process environment for output on `fd`.
bool supports_color(int fd);

// Reads one environment variable; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace orvane_tui
