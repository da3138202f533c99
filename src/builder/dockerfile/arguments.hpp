#pragma once

// Argument syntax shared by the Dockerfile instructions: JSON arrays of
// strings (exec forms), blank-separated words that keep their quotes
// (KEY=VALUE lists), and quote removal without variable expansion.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_builder::dockerfile {

enum class JsonArrayError {
  not_an_array,  // not JSON, or not an array: the text is meant as shell text
  not_strings,   // a valid JSON array holding something other than strings
};

inline constexpr std::string_view kJsonNotStrings =
    "when using JSON array syntax, arrays can only contain strings";

// `text` (leading white space allowed) as a JSON array of strings, with
// nothing but JSON white space after it.
std::expected<std::vector<std::string>, JsonArrayError> parse_json_string_array(
    std::string_view text);

// Words separated by runs of white space outside quotes. Quotes and escape
// characters stay in the words; an escape character at the very end is
// dropped. `escape` is the file's escape character. The words point into
// `text`.
std::vector<std::string_view> split_words(std::string_view text, char escape);

// How unquote writes a `$` or an escape character that quoting or an
// escape made literal: as is, or preceded by the escape character (for
// texts that the build expands later, which must tell a literal `$` from a
// variable reference).
enum class Literals { plain, escaped };

// `word` with its quotes removed and escapes resolved as a POSIX shell
// would, leaving `$` references as written. Fails with a message for an
// unterminated quote.
std::expected<std::string, std::string> unquote(
    std::string_view word, char escape, Literals literals = Literals::plain);

}  // namespace orvane_builder::dockerfile
