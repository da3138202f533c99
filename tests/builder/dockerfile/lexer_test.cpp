/*
 * Tests the Dockerfile lexer. `lex` turns text into a `LexedDockerfile` holding the escape and
 * syntax directives plus a list of instructions, each with its first line, keyword, split-off
 * flags, argument text and here-documents. Most cases feed text to `lex` and compare a compact
 * one-line-per-instruction summary, or the first instruction's here-documents. Error cases instead
 * check the `DockerfileParse` message and line. The last test feeds very large and odd inputs and
 * checks that the lexer finishes and keeps argument bytes exactly.
 */
#include "builder/dockerfile/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane_builder::dockerfile {
namespace {

// "line keyword [flags] arguments" per instruction, easy to compare.
std::vector<std::string> summary(const LexedDockerfile& lexed) {
  // Each instruction becomes a string such as "3 RUN [--network=none] ||". The bars around the
  // arguments make leading or trailing spaces and empty arguments visible.
  std::vector<std::string> out;
  for (const auto& i : lexed.instructions) {
    std::string s = std::to_string(i.line) + " " + i.parts.keyword;
    for (const auto& f : i.parts.flags) {
      s += " [" + f + "]";
    }
    s += " |" + i.parts.arguments + "|";
    out.push_back(s);
  }
  return out;
}

TEST(Lexer, JoinsLogicalLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"keywords keep their case, blanks and comments are skipped",
       "# a comment\n\n  from alpine\n\tRuN echo  hi  \n",
       {"3 from |alpine|", "4 RuN |echo  hi|"}},
      {"continuations join directly, skipping comment and empty lines",
       "FROM a\nRUN echo a \\\n# inside\n\n   && echo b \\  \n  # more\n  "
       "c\nUSER x\n",
       {"1 FROM |a|", "2 RUN |echo a    && echo b   c|", "8 USER |x|"}},
      {"CRLF line ends and a byte order mark",
       "\xEF\xBB\xBF"
       "FROM a\r\nRUN x \\\r\n y\r\n",
       {"1 FROM |a|", "2 RUN |x  y|"}},
      {"a line holding only the escape character keeps the line going",
       "FROM a\nRUN echo a \\\n\\\n  && echo b\nUSER x\n",
       {"1 FROM |a|", "2 RUN |echo a   && echo b|", "5 USER |x|"}},
      {"a comment ending in the escape character does not continue",
       "# note \\\nFROM a\n",
       {"2 FROM |a|"}},
      {"a continuation at the end of the text ends there",
       "FROM a\nRUN x \\",
       {"1 FROM |a|", "2 RUN |x|"}},
      {"the escape directive changes the continuation character",
       "# escape=`\nFROM a\nRUN dir c:\\ `\n  && echo\n",
       {"2 FROM |a|", "3 RUN |dir c:\\   && echo|"}},
      {"directives only count at the very top",
       "FROM a\n# escape=`\nRUN x `\nUSER y\n",
       {"1 FROM |a|", "3 RUN |x `|", "4 USER |y|"}},
      {"an empty line ends the directives",
       "\n# escape=`\nRUN x \\\n y\n",
       {"3 RUN |x  y|"}},
      {"options are split off, quotes removed, up to a lone --",
       "COPY --from=build --chown=\"a b\" src dst\nRUN -- --not-an-option\n"
       "RUN --network=none\n",
       {"1 COPY [--from=build] [--chown=a b] |src dst|",
        "2 RUN |--not-an-option|", "3 RUN [--network=none] ||"}},
      {"an empty text", "", {}},
  };
  for (const auto& c : cases) {
    // Tags any failure with the case name, and the ASSERT below prints the lexer's error display
    // before skipping that case.
    SCOPED_TRACE(c.name);
    const auto lexed = lex(c.text);
    ASSERT_TRUE(lexed.has_value()) << lexed.error().display();
    EXPECT_EQ(summary(*lexed), c.expected);
  }
}

TEST(Lexer, ReadsParserDirectives) {
  const auto lexed =
      lex("# syntax = docker/dockerfile:1 \n#ESCAPE=`\n# other=x\nFROM a\n");
  ASSERT_TRUE(lexed.has_value());
  EXPECT_EQ(lexed->escape, '`');
  EXPECT_EQ(lexed->syntax, "docker/dockerfile:1");
  EXPECT_EQ(summary(*lexed), std::vector<std::string>{"4 FROM |a|"});
}

TEST(Lexer, ReadsHereDocuments) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Heredoc> heredocs;  // of the first instruction
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a plain body; the next instruction keeps its line number",
       "RUN <<EOF\necho hi\n  # not a comment \\\nEOF\nUSER x\n",
       {{"EOF", "echo hi\n  # not a comment \\\n", false}},
       {"1 RUN |<<EOF|", "5 USER |x|"}},
      {"<<- ends at a tab-indented delimiter; the body keeps its tabs",
       "RUN <<-END\n\techo hi\n\tEND\n",
       {{"END", "\techo hi\n", true}},
       {"1 RUN |<<-END|"}},
      {"quoted delimiters, two documents, options before them",
       "RUN --network=none cat <<'A' >a && cat 3<<\"B\"\n$x\nA\n$y\nB\n",
       {{"A", "$x\n", false, true}, {"B", "$y\n", false, true}},
       {"1 RUN [--network=none] |cat <<'A' >a && cat 3<<\"B\"|"}},
      {"a line continued into the here-document word",
       "RUN cat \\\n  <<EOF\nx\nEOF\n",
       {{"EOF", "x\n", false}},
       {"1 RUN |cat   <<EOF|"}},
      {"ONBUILD triggers may hold here-documents",
       "ONBUILD RUN <<EOF\nx\nEOF\n",
       {{"EOF", "x\n", false}},
       {"1 ONBUILD |RUN <<EOF|"}},
      {"COPY may hold here-documents too",
       "copy <<EOF /f\nx\nEOF\n",
       {{"EOF", "x\n", false}},
       {"1 copy |<<EOF /f|"}},
      {"quoted << is not a here-document",
       "RUN echo '<<EOF'\nEOF\n",
       {},
       {"1 RUN |echo '<<EOF'|", "2 EOF ||"}},
      {"the exec form has no here-documents",
       "RUN [\"cat\", \"<<EOF\"]\nEOF\n",
       {},
       {"1 RUN |[\"cat\", \"<<EOF\"]|", "2 EOF ||"}},
      {"CMD has no here-documents",
       "CMD cat <<EOF\nEOF\n",
       {},
       {"1 CMD |cat <<EOF|", "2 EOF ||"}},
      {"CRLF bodies keep \\n line ends only",
       "RUN <<EOF\r\necho hi\r\nEOF\r\nUSER x\r\n",
       {{"EOF", "echo hi\n", false}},
       {"1 RUN |<<EOF|", "4 USER |x|"}},
      {"a word that only contains << is not one",
       "RUN cat<<EOF\nEOF\n",
       {},
       {"1 RUN |cat<<EOF|", "2 EOF ||"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lexed = lex(c.text);
    ASSERT_TRUE(lexed.has_value()) << lexed.error().display();
    // Guards `front()` below, which on an empty vector would be undefined behaviour.
    ASSERT_FALSE(lexed->instructions.empty());
    EXPECT_EQ(lexed->instructions.front().heredocs, c.heredocs);
    EXPECT_EQ(summary(*lexed), c.expected);
  }
}

// An unterminated here-document is reported at the line of the instruction that opened it, not at
// the end of the text. "EOF " with a trailing space does not close "EOF". With two documents, "A"
// closes the first, so the missing one is "B". Directive errors name the line of the offending
// directive.
TEST(Lexer, ReportsSyntaxErrorsWithTheirLine) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
  };
  const Case cases[] = {
      {"FROM a\n\nRUN <<EOF\necho\nEOF \n",
       "unterminated heredoc: no line \"EOF\" found", 3},
      {"FROM a\nRUN <<A <<B\nx\nA\ny\n",
       "unterminated heredoc: no line \"B\" found", 2},
      {"# syntax=x\n# escape=/\nFROM a\n",
       "invalid escape token '/' does not match ` or \\", 2},
      {"# escape=`\n# escape=\\\n",
       "only one escape parser directive can be used", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lexed = lex(c.text);
    ASSERT_FALSE(lexed.has_value());
    // `get_if` yields a pointer to the `DockerfileParse` alternative, or null when the error is of
    // another kind.
    const auto* error = lexed.error().get_if<DockerfileParse>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->line, c.line);
  }
}

TEST(Lexer, HandlesHostileInputInLinearTime) {
  // None of these may crash, hang or recurse; each is one instruction or an
  // error.
  const std::string long_line = "RUN " + std::string(10 << 20, 'x');
  // 10 << 20 is 10,485,760 'x' bytes after "RUN ", and the arguments must keep every one of them.
  auto lexed = lex(long_line);
  ASSERT_TRUE(lexed.has_value());
  EXPECT_EQ(lexed->instructions.front().parts.arguments.size(), 10u << 20);

  std::string endless = "RUN a";
  for (int i = 0; i < 200000; ++i) {
    endless += " \\\n";
  }
  // 200,000 trailing continuations with nothing after them collapse to the single argument "a".
  lexed = lex(endless);
  ASSERT_TRUE(lexed.has_value());
  EXPECT_EQ(summary(*lexed), std::vector<std::string>{"1 RUN |a|"});

  // The explicit length 22 is needed because a `const char*` constructor would stop at the first
  // NUL. The lines are 7 + 8 + 7 bytes, and the NULs must survive into the arguments.
  const std::string nul_bytes("FROM a\nRUN \0x\0\nUSER \0\n", 22);
  lexed = lex(nul_bytes);
  ASSERT_TRUE(lexed.has_value());
  EXPECT_EQ(lexed->instructions.size(), 3u);
  EXPECT_EQ(lexed->instructions[1].parts.arguments, std::string("\0x\0", 3));
}

}  // namespace
}  // namespace orvane_builder::dockerfile
