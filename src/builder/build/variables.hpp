#pragma once

// Build-time variable expansion in Dockerfile words, with the semantics of
// buildah bud's word processor: $NAME, ${NAME}, ${NAME:-default},
// ${NAME:+alternative}, single quotes (literal), double quotes (expanding),
// and the escape character. Quotes are removed; an unset variable expands to
// nothing. Names are letters, digits and "_"; "$1" is the one-digit name 1.

#include <string>
#include <string_view>

#include "builder/error.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::build {

inline constexpr char kDefaultEscape = '\\';

// Expands `word` with `variables`. Fails with VariableExpansion for an
// unterminated quote, a "${" without "}" or ":", or a modifier other than
// "-" and "+" (the text names the word, as buildah does).
Result<std::string> expand_word(std::string_view word,
                                const StringMap& variables,
                                char escape = kDefaultEscape);

}  // namespace orvane_builder::build
