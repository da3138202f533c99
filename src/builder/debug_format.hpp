#pragma once

// Structural ("debug") text forms shared by instruction texts, error debug
// forms and log lines.

#include <string>
#include <string_view>
#include <vector>

namespace orvane_builder {

// `text` in double quotes; `"`, `\`, newline, carriage return, tab and NUL
// are backslash-escaped, other non-printable characters written as \u{hex}.
std::string debug_quote(std::string_view text);

// ["a", "b"]: each item quoted with debug_quote, joined by ", ".
std::string debug_list(const std::vector<std::string>& items);

}  // namespace orvane_builder
