/*
 * Turns Dockerfile text into raw instructions. Lexer::next pulls physical lines through next_line
 * and checks each against the parser directives until the first line that is not one. It skips
 * comments and blank lines and joins lines ending in the escape character into one logical line.
 * split_command then cuts that line into keyword, leading -- options and arguments, and for a
 * shell-form RUN, COPY or ADD the here-document bodies that follow are read. Lexer keeps the read
 * position, line count, escape character and a reused buffer for joined lines, so one Lexer serves
 * successive next calls over one text; lex drives it to the end and collects the results.
 */
#include "builder/dockerfile/lexer.hpp"

#include "builder/dockerfile/arguments.hpp"
#include "builder/text.hpp"

namespace orvane_builder::dockerfile {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The separator between a keyword and its arguments.
bool is_keyword_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// White space as the directive syntax knows it.
bool is_directive_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Strips any run of trailing CR and LF, so "a\r\n", "a\n" and "a" all give "a".
std::string_view trim_newline(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view trim_leading_tabs(std::string_view s) {
  while (!s.empty() && s.front() == '\t') {
    s.remove_prefix(1);
  }
  return s;
}

// Leading white space, Unicode included, may come before the '#'; this check is used only for
// lines inside a continuation.
bool is_comment(std::string_view line) {
  const std::string_view s = text::trim_start_unicode(line);
  return !s.empty() && s.front() == '#';
}

// Removes a trailing escape character (blanks after it allowed); returns
// whether the line continues.
bool trim_continuation(std::string_view& line, char escape) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
    --end;
  }
  if (end > 0 && line[end - 1] == escape) {
    line = line.substr(0, end - 1);
    return true;
  }
  return false;
}

struct Directive {
  std::string name;  // lower case
  std::string value;
};

// "# name = value" with a name of a letter followed by letters and digits.
std::optional<Directive> match_directive(std::string_view s) {
  // Example: "# escape = `" gives name "escape" and value "`". The name must start right after '#'
  // and optional directive spaces, so "#1x=y" or a line with no '=' is not a directive.
  if (s.empty() || s.front() != '#') {
    return std::nullopt;
  }
  std::size_t i = 1;
  while (i < s.size() && is_directive_space(s[i])) {
    ++i;
  }
  const std::size_t name_start = i;
  if (i >= s.size() || !is_ascii_letter(s[i])) {
    return std::nullopt;
  }
  while (i < s.size() && (is_ascii_letter(s[i]) || is_ascii_digit(s[i]))) {
    ++i;
  }
  const std::string_view name = s.substr(name_start, i - name_start);
  while (i < s.size() && is_directive_space(s[i])) {
    ++i;
  }
  if (i >= s.size() || s[i] != '=') {
    return std::nullopt;
  }
  ++i;
  const std::string_view after_equals = s.substr(i);
  std::string_view value = after_equals;
  while (!value.empty() && is_directive_space(value.front())) {
    value.remove_prefix(1);
  }
  while (!value.empty() && is_directive_space(value.back())) {
    value.remove_suffix(1);
  }
  if (value.empty()) {
    // Nothing at all after "=", as in "#escape=", is not a directive.
    if (after_equals.empty()) {
      return std::nullopt;
    }
    // Only blanks after "=": the value is the first of them.
    value = after_equals.substr(0, 1);
  }
  // The name is lower-cased, so "# ESCAPE=`" matches as well; the value keeps its case.
  return Directive{text::to_lower_ascii(name), std::string(value)};
}

// Only RUN, COPY and ADD, written directly or behind ONBUILD, can carry here-documents, and only
// in shell form: arguments that parse as a JSON string array never hold any. Keywords are compared
// lower-cased.
bool can_hold_heredocs(const CommandParts& parts) {
  std::string keyword = text::to_lower_ascii(parts.keyword);
  std::string_view arguments = parts.arguments;
  CommandParts nested;
  if (keyword == "onbuild") {
    nested = split_command(parts.arguments);
    keyword = text::to_lower_ascii(nested.keyword);
    arguments = nested.arguments;
  }
  if (keyword != "run" && keyword != "copy" && keyword != "add") {
    return false;
  }
  return !parse_json_string_array(arguments).has_value();
}

// Shell words with quotes and escapes kept, as a shell would split `line`.
std::vector<std::string> raw_shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      word += c;
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      }
      continue;
    }
    if (is_ascii_space(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      continue;
    }
    in_word = true;
    word += c;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    }
  }
  if (in_word) {
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

CommandParts split_command(std::string_view line) {
  CommandParts parts;
  split_command(line, parts);
  return parts;
}

// Every field of `parts` is overwritten (keyword assigned, flags cleared, arguments assigned at
// the end), which lets Lexer::next reuse one CommandParts. The keyword runs up to the first
// keyword space after trimming.
void split_command(std::string_view line, CommandParts& parts) {
  const std::string_view s = text::trim_unicode(line);
  std::size_t kw_end = 0;
  while (kw_end < s.size() && !is_keyword_space(s[kw_end])) {
    ++kw_end;
  }
  parts.keyword.assign(s.substr(0, kw_end));
  parts.flags.clear();
  std::size_t start = kw_end;
  while (start < s.size() && is_keyword_space(s[start])) {
    ++start;
  }
  const std::string_view rest = s.substr(start);

  // Leading words that start with "--" are options. Quotes group, and a
  // backslash escapes the next character, inside quotes too.
  enum class Phase { spaces, word, quoted };
  Phase phase = Phase::spaces;
  std::string word;
  // Set once the current word has a quoted part, and reset when the word ends.
  bool blank_ok = false;
  char quote = 0;
  std::string_view remainder;
  for (std::size_t pos = 0; pos <= rest.size(); ++pos) {
    const bool at_end = pos == rest.size();
    char c = at_end ? '\0' : rest[pos];
    if (phase == Phase::spaces) {
      if (at_end) {
        break;
      }
      if (is_ascii_space(c)) {
        continue;
      }
      // The first word not starting with "--" ends the options, and the rest of the line from here
      // becomes the arguments. Example: "COPY --from=a x /y" gives flags ["--from=a"] and
      // arguments "x /y".
      if (c != '-' || pos + 1 == rest.size() || rest[pos + 1] != '-') {
        remainder = rest.substr(pos);
        break;
      }
      phase = Phase::word;
    }
    // The end of the text can be reached while inside a word or an unclosed quote; the word read
    // so far is kept as a flag, unless it is a lone "--".
    if (at_end) {
      if (word != "--" && (blank_ok || !word.empty())) {
        parts.flags.push_back(std::move(word));
      }
      break;
    }
    if (phase == Phase::word) {
      if (is_ascii_space(c)) {
        phase = Phase::spaces;
        // A lone "--" ends the options and is dropped; whatever follows it becomes the arguments
        // even if it starts with "--". Example: "RUN -- --x" gives no flags and arguments "--x".
        if (word == "--") {
          remainder = rest.substr(pos);
          word.clear();
          break;
        }
        if (blank_ok || !word.empty()) {
          parts.flags.push_back(std::move(word));
        }
        word.clear();
        blank_ok = false;
        continue;
      }
      // The quote characters themselves are dropped and their contents kept, so --opt="a b"
      // becomes the flag --opt=a b.
      if (c == '\'' || c == '"') {
        quote = c;
        blank_ok = true;
        phase = Phase::quoted;
        continue;
      }
      if (c == '\\') {
        // A backslash at the very end of the line is dropped.
        if (pos + 1 == rest.size()) {
          continue;
        }
        word += rest[++pos];
        continue;
      }
      // A run of plain characters goes in at once.
      std::size_t end = pos + 1;
      while (end < rest.size() && !is_ascii_space(rest[end]) &&
             rest[end] != '\'' && rest[end] != '"' && rest[end] != '\\') {
        ++end;
      }
      word.append(rest.substr(pos, end - pos));
      pos = end - 1;
      continue;
    }
    // Phase::quoted
    if (c == quote) {
      phase = Phase::word;
      continue;
    }
    if (c == '\\') {
      // A backslash that ends the text inside quotes is dropped, and the quote is treated as
      // closed.
      if (pos + 1 == rest.size()) {
        phase = Phase::word;
        continue;
      }
      c = rest[++pos];
    }
    word += c;
  }
  // When the line holds only a keyword and options, the remainder stays empty and the arguments
  // are "".
  parts.arguments.assign(text::trim_unicode(remainder));
}

std::optional<Heredoc> parse_heredoc_word(std::string_view word) {
  // Accepts optional leading digits, "<<", an optional '-' for chomping, then exactly one shell
  // word with no '<'. Examples: "<<EOF" gives name EOF, unquoted; "<<-'END'" gives name END,
  // chomped and quoted; "<<<x" is rejected because of the '<'.
  std::size_t i = 0;
  while (i < word.size() && is_ascii_digit(word[i])) {
    ++i;
  }
  if (word.substr(i, 2) != "<<") {
    return std::nullopt;
  }
  i += 2;
  Heredoc heredoc;
  if (i < word.size() && word[i] == '-') {
    heredoc.chomp = true;
    ++i;
  }
  const std::string_view rest = word.substr(i);
  if (rest.empty() || rest.find('<') != std::string_view::npos ||
      raw_shell_words(rest).size() != 1) {
    return std::nullopt;
  }
  // An unquoting failure or an empty name makes the word no here-document.
  auto name = unquote(rest, '\\');
  if (!name || name->empty()) {
    return std::nullopt;
  }
  // Any quote or backslash anywhere in the delimiter marks it quoted, so <<E\OF counts as quoted
  // as well as <<'EOF'.
  heredoc.quoted = rest.find_first_of("'\"\\") != std::string_view::npos;
  heredoc.name = std::move(*name);
  return heredoc;
}

std::vector<Heredoc> find_heredocs(std::string_view line) {
  // Heredocs keep the order of their words on the line, which is the order their bodies are read
  // in.
  std::vector<Heredoc> heredocs;
  for (const auto& word : raw_shell_words(line)) {
    if (auto heredoc = parse_heredoc_word(word)) {
      heredocs.push_back(std::move(*heredoc));
    }
  }
  return heredocs;
}

std::optional<std::string_view> Lexer::next_line() {
  // Each returned line keeps its '\n'; only the last line of the text may lack one. A UTF-8 byte
  // order mark is removed from the first line only, and line_number_ becomes the 1-based number of
  // the line just returned.
  if (pos_ >= text_.size()) {
    return std::nullopt;
  }
  const std::size_t nl = text_.find('\n', pos_);
  const std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
  std::string_view line = text_.substr(pos_, end - pos_);
  pos_ = end;
  if (line_number_ == 0 && line.starts_with("\xEF\xBB\xBF")) {
    line.remove_prefix(3);
  }
  ++line_number_;
  return line;
}

Result<void> Lexer::observe_directive(std::string_view line) {
  // Directives are honored only until the first line that is not one. A blank line or an ordinary
  // comment ends them, because match_directive fails on it; unknown directive names do not.
  if (directives_done_) {
    return {};
  }
  auto directive = match_directive(line);
  if (!directive) {
    directives_done_ = true;
    return {};
  }
  const std::string& name = directive->name;
  if (name != "escape" && name != "syntax" && name != "check") {
    return {};  // unknown directives read as comments
  }
  for (const auto& seen : directives_seen_) {
    // A repeat of escape, syntax or check fails with the line number of the repeat.
    if (seen == name) {
      return fail(DockerfileParse{
          "only one " + name + " parser directive can be used", line_number_});
    }
  }
  directives_seen_.push_back(name);
  if (name == "escape") {
    if (directive->value != "\\" && directive->value != "`") {
      return fail(DockerfileParse{"invalid escape token '" + directive->value +
                                      "' does not match ` or \\",
                                  line_number_});
    }
    // The value was just checked to be "\\" or "`", so its first character is the whole token.
    escape_ = directive->value.front();
  } else if (name == "syntax") {
    syntax_ = directive->value;
  }
  return {};
}

Result<bool> Lexer::next(RawInstruction& out) {
  while (const auto raw = next_line()) {
    // Taken before continuation or heredoc lines are read, so out.line is the first physical line
    // of the instruction.
    const std::size_t start_line = line_number_;
    std::string_view line = text::trim_start_unicode(trim_newline(*raw));
    // Directives look like comments, so they are observed before the '#' check below skips the
    // line.
    ORVANE_TRY_VOID(observe_directive(line));
    if (!line.empty() && line.front() == '#') {
      continue;
    }
    bool continues = trim_continuation(line, escape_);
    if (!continues && line.empty()) {
      continue;
    }
    std::string_view logical = line;
    if (continues) {
      // The join buffer is a member reused across calls; `logical` points into it only until the
      // next call.
      logical_.assign(line);
      while (continues) {
        const auto next = next_line();
        if (!next) {
          break;  // a continuation at the end of the text just ends there
        }
        std::string_view piece = trim_newline(*next);
        // Comment lines and empty lines inside a continuation are skipped
        // and do not end it.
        if (is_comment(piece) || text::trim_start_unicode(piece).empty()) {
          continue;
        }
        continues = trim_continuation(piece, escape_);
        // Pieces are appended with no separator and without trimming their start, so "RUN a \\"
        // followed by "  b" joins to "RUN a   b".
        logical_.append(piece);
      }
      logical = logical_;
    }

    out.line = start_line;
    split_command(logical, out.parts);
    out.heredocs.clear();
    // A logical line that trims to nothing, such as a lone escape character followed by blank
    // lines, yields no instruction and reading goes on.
    if (out.parts.keyword.empty()) {
      continue;
    }
    // The cheap "<<" search avoids splitting shell words for most lines.
    if (logical.find("<<") != std::string_view::npos &&
        can_hold_heredocs(out.parts)) {
      out.heredocs = find_heredocs(logical);
      for (auto& heredoc : out.heredocs) {
        bool terminated = false;
        // Bodies are read in heredoc order from the lines right after the instruction. A
        // terminator must equal the name exactly once the line end is removed (and leading tabs,
        // for <<-); surrounding spaces make it a body line.
        while (const auto body = next_line()) {
          std::string_view candidate = trim_newline(*body);
          if (heredoc.chomp) {
            candidate = trim_leading_tabs(candidate);
          }
          if (candidate == heredoc.name) {
            terminated = true;
            break;
          }
          // Bodies hold "\n" line ends whatever the file used: a "\r" left
          // in a script or a COPY'd file is a stray character.
          const std::string_view body_line = trim_newline(*body);
          // Content is taken from the line without tab trimming, so leading tabs stay in the
          // content even for a chomped heredoc.
          heredoc.content.append(body_line);
          // A line end is added only when the physical line had one.
          if (body_line.size() < body->size()) {
            heredoc.content += '\n';
          }
        }
        if (!terminated) {
          // The error names the instruction's start line, not the line where the text ran out.
          return fail(DockerfileParse{
              "unterminated heredoc: no line \"" + heredoc.name + "\" found",
              start_line});
        }
      }
    }
    // true only once an instruction with a non-empty keyword has been filled in.
    return true;
  }
  return false;
}

Result<LexedDockerfile> lex(std::string_view text) {
  // Each instruction is copied into the result because next reuses `instruction`. escape and
  // syntax are read after the loop, once they can no longer change.
  LexedDockerfile out;
  Lexer lexer(text);
  RawInstruction instruction;
  while (true) {
    ORVANE_TRY_ASSIGN(const auto more, lexer.next(instruction));
    if (!more) {
      break;
    }
    out.instructions.push_back(instruction);
  }
  out.escape = lexer.escape();
  out.syntax = lexer.syntax();
  return out;
}

}  // namespace orvane_builder::dockerfile
