#pragma once

// The Dockerfile syntax layer: turns text into instructions made of a
// keyword, leading --options and the rest of the line. Handles parser
// directives at the top (escape, syntax), comments, line continuations with
// the escape character and here-documents. Arguments are not interpreted
// here beyond finding here-document words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/error.hpp"

namespace orvane_builder::dockerfile {

struct Heredoc {
  std::string name;     // the delimiter word, quotes removed
  std::string content;  // the body lines as written, each with its line end
  bool chomp = false;   // written <<-: leading tabs are not part of the lines
  bool quoted = false;  // the delimiter was quoted: nothing in the body expands

  friend bool operator==(const Heredoc&, const Heredoc&) = default;
};

// A keyword with its options and arguments, e.g. from "COPY --from=a x /y".
struct CommandParts {
  std::string keyword;             // as written
  std::vector<std::string> flags;  // "--name=value" words, quotes removed
  std::string arguments;           // the rest, trimmed

  friend bool operator==(const CommandParts&, const CommandParts&) = default;
};

// One logical line: continuation lines joined, comment lines left out.
struct RawInstruction {
  std::size_t line = 0;  // 1-based line it starts on
  CommandParts parts;
  std::vector<Heredoc> heredocs;  // bodies read after the line, in order

  friend bool operator==(const RawInstruction&,
                         const RawInstruction&) = default;
};

// Reads instructions one at a time, reusing the caller's buffers.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next instruction into `out`; false at the end of the text. Fails
  // with DockerfileParse (message and line) for a bad escape directive, a
  // repeated directive or an unterminated here-document.
  Result<bool> next(RawInstruction& out);

  // The directives; final once the first instruction has been read.
  char escape() const { return escape_; }
  const std::optional<std::string>& syntax() const { return syntax_; }

 private:
  std::optional<std::string_view> next_line();
  Result<void> observe_directive(std::string_view line);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_number_ = 0;
  bool directives_done_ = false;
  std::vector<std::string> directives_seen_;
  char escape_ = '\\';
  std::optional<std::string> syntax_;  // unused: there is one frontend
  std::string logical_;
};

struct LexedDockerfile {
  char escape = '\\';
  std::optional<std::string> syntax;
  std::vector<RawInstruction> instructions;
};

// All instructions of `text` at once; see Lexer::next for the errors.
Result<LexedDockerfile> lex(std::string_view text);

// Splits a logical line: the keyword, then the words starting with "--"
// (up to a lone "--"), then the trimmed rest. The second form reuses the
// buffers of `out`.
CommandParts split_command(std::string_view line);
void split_command(std::string_view line, CommandParts& out);

// The here-documents named on `line` (a whole instruction line), in order,
// bodies empty. Only words that start with optional digits and "<<" count.
std::vector<Heredoc> find_heredocs(std::string_view line);

// `word` alone as one here-document (e.g. "<<EOF", "<<-'END'"), or nothing.
std::optional<Heredoc> parse_heredoc_word(std::string_view word);

}  // namespace orvane_builder::dockerfile
