// Variable expansion. The input is "NAME=value" lines, then the word after
// the last line break; the first byte picks the escape character and the
// syntax. A word without `$`, quotes or escape characters stays unchanged.

#include "builder/image_build/variables.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace image_build = orvane_builder::image_build;
  if (size == 0) {
    return 0;
  }
  const char escape = (data[0] & 1) != 0 ? '`' : image_build::kDefaultEscape;
  const auto syntax = (data[0] & 2) != 0 ? image_build::WordSyntax::unquoted
                                         : image_build::WordSyntax::dockerfile;
  std::string_view rest = orvane_fuzz::as_text(data + 1, size - 1);

  orvane_builder::StringMap variables;
  std::string_view word = rest;
  if (const std::size_t last = rest.rfind('\n');
      last != std::string_view::npos) {
    word = rest.substr(last + 1);
    std::string_view lines = rest.substr(0, last);
    while (!lines.empty()) {
      const std::size_t end = std::min(lines.find('\n'), lines.size());
      const std::string_view line = lines.substr(0, end);
      const std::size_t eq = line.find('=');
      variables.set(std::string(line.substr(0, eq)),
                    eq == std::string_view::npos
                        ? std::string()
                        : std::string(line.substr(eq + 1)));
      lines.remove_prefix(std::min(end + 1, lines.size()));
    }
  }

  const auto expanded = image_build::expand_word(word, variables, escape, syntax);
  if (!expanded) {
    orvane_fuzz::exercise(expanded.error());
    return 0;
  }
  const bool plain = word.find_first_of(std::string("$\"'") + escape) ==
                     std::string_view::npos;
  ORVANE_FUZZ_CHECK(!plain || *expanded == word);
  return 0;
}
