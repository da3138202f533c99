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

namespace orvane_builder::image_build {

inline constexpr char kDefaultEscape = '\\';

// How a word is written: as in the Dockerfile (quotes still in it), or
// already unquoted by the reader (ENV, LABEL and ARG texts), where quotes
// are ordinary characters and the escape character only marks a literal
// `$` or escape character.
enum class WordSyntax { dockerfile, unquoted };

// Expands `word` with `variables`. Fails with VariableExpansion for an
// unterminated quote, a "${" without "}" or ":", or a modifier other than
// "-" and "+" (the text names the word, as buildah does).
Result<std::string> expand_word(std::string_view word,
                                const StringMap& variables,
                                char escape = kDefaultEscape,
                                WordSyntax syntax = WordSyntax::dockerfile);

}  // namespace orvane_builder::image_build
