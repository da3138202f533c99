// Hostile input end to end: the real binary against huge, endless, badly
// encoded, exponential and deeply nested files, odd contexts, shell
// metacharacters and COPY sources outside the context. Each must end in a
// clear error or a correct result, never a crash, a hang or unbounded memory.
// Big inputs are generated here, in a temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "e2e_support.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::lines_of;
using orvane_test::TempDir;

// Far above what any of these inputs needs when read sensibly.
constexpr long kMemoryBoundKib = 1024L * 1024L;

ProcessResult orvane(const std::vector<std::string>& args,
                     const fs::path& cwd = {}) {
  // The binary comes from the required ORVANE_BUILD variable and is started through env(1) with
  // NO_COLOR=1, so that colour escapes do not show up in its messages and trip has_raw_control.
  // `cwd` lets cases name files relative to their temporary directory.
  std::vector<std::string> argv{"env", "NO_COLOR=1", env("ORVANE_BUILD")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, cwd);
}

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF),
// written out here so that the check does not lean on the code under test.
bool valid_utf8(const std::string& s) {
  // The lead byte gives the sequence length and its payload bits. Each continuation byte must be
  // 10xxxxxx and shifts in six more bits. The decoded value is then checked against the range its
  // length may encode.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // ASCII bytes are complete on their own and need no further check.
    if (b < 0x80) {
      ++i;
      continue;
    }
    // 110xxxxx starts two bytes and keeps 5 bits, 1110xxxx starts three and keeps 4, 11110xxx
    // starts four and keeps 3. A stray continuation byte or 0xF8–0xFF falls through to the refusal
    // below.
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is invalid, and this check also keeps the loop
    // below inside the string.
    if (i + len > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // This rejects overlong forms. For example "\xc0\xaf" decodes to 0x2F, which is below the
    // two-byte minimum of 0x80. Likewise "\xed\xa0\x80" decodes to 0x0D, then 0x360, then 0xD800,
    // which the check below refuses as a surrogate.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Control characters a terminal acts on (line feed and tab are layout).
bool has_raw_control(const std::string& s) {
  // Only single bytes are looked at. Bytes of 0x80 and above are left to valid_utf8, and ESC
  // (0x1B) is caught here as a byte below 0x20.
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7F) {
      return true;
    }
  }
  return false;
}

// Exit status `status`; `expected` on one message line (the ERROR log line
// or a line of standard error), so that a message split by a line break in
// the input does not pass; output fit for a terminal; and an ERROR line
// exactly for failures of a command (status 1).
void expect_refusal(const ProcessResult& r, int status,
                    const std::string& expected) {
  // Both streams are checked together for encoding and control bytes, since a message may land on
  // either one.
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.exit_code, status) << all;
  EXPECT_TRUE(valid_utf8(all)) << all;
  EXPECT_FALSE(has_raw_control(all)) << all;
  // An ERROR line is recognised by " ERROR " with its surrounding spaces, as the log format writes
  // the level. `expected` is searched only in standard error, one line at a time.
  int errors = 0;
  bool found = false;
  for (const auto& line : lines_of(r.err)) {
    if (line.find(" ERROR ") != std::string::npos) {
      ++errors;
    }
    found = found || line.find(expected) != std::string::npos;
  }
  EXPECT_TRUE(found) << "no message line with: " << expected << "\n" << all;
  // A failed command (status 1) needs at least one ERROR line. Any other status, such as 2 for a
  // usage error, must produce none.
  if (status == 1) {
    EXPECT_GE(errors, 1) << r.err;
  } else {
    EXPECT_EQ(errors, 0) << r.err;
  }
}

// The file is opened in binary mode so that invalid bytes and NULs are written unchanged. The
// stream is a temporary, so the file is closed before this returns.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Three files stress the reader in different ways: a huge number of lines, one very long line, and
// a continuation that never ends. Each must be read completely and stay under kMemoryBoundKib.
TEST(HostileInput, DockerfilesOfExtremeSizeAndShapeAreReadInBoundedMemory) {
  TempDir dir;
  {
    // 100 MiB of short valid lines: about a million instructions.
    std::ofstream big(dir.path() / "Big.Dockerfile", std::ios::binary);
    big << "FROM localhost/busybox\n";
    const std::string line = "RUN echo " + std::string(90, 'a') + "\n";
    // Each line is 9 + 90 + 1 = 100 bytes, so 104857600 / 100 gives exactly 1048576 RUN lines.
    // That is the instruction count the expected stage line carries.
    for (std::size_t n = 0; n < 100 * 1024 * 1024 / line.size(); ++n) {
      big << line;
    }
  }
  // A single 10 MiB RUN line, which must count as exactly one instruction.
  write_file(dir.path() / "Long.Dockerfile",
             "FROM localhost/busybox\nRUN echo " +
                 std::string(10 * 1024 * 1024, 'b') + "\n");
  {
    // Every line continues the one before, up to the end of the file.
    std::ofstream endless(dir.path() / "Endless.Dockerfile", std::ios::binary);
    // Every line ends in a backslash, including the last, so the continuation only stops at the
    // end of the file. The whole body is therefore one RUN instruction.
    endless << "FROM localhost/busybox\nRUN echo \\\n";
    for (int n = 0; n < 100000; ++n) {
      endless << "x \\\n";
    }
  }
  // Each case pairs a file name with the third line of the validate output, which includes the
  // stage's instruction count.
  struct Case {
    const char* file;
    const char* stage_line;
  };
  const Case cases[] = {
      {"Big.Dockerfile",
       "    [0] (unnamed) - FROM localhost/busybox (1048576 instructions)"},
      {"Long.Dockerfile",
       "    [0] (unnamed) - FROM localhost/busybox (1 instructions)"},
      {"Endless.Dockerfile",
       "    [0] (unnamed) - FROM localhost/busybox (1 instructions)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto r = orvane({"validate", c.file}, dir.path());
    // Only the first 2000 characters of standard output are printed, because a failing run may
    // echo a huge input.
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   "Valid Dockerfile: " + std::string(c.file),
                                   "  Stages: 1", c.stage_line}));
    // peak_rss_kib also covers descendants of the child that were waited for. The bound is 1 GiB,
    // against inputs of at most about 100 MiB.
    EXPECT_LT(r.peak_rss_kib, kMemoryBoundKib);
  }
  // The endless continuation is one command holding every line.
  const auto r =
      orvane({"validate", "--json", "Endless.Dockerfile"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With no callback and exceptions turned off, malformed output yields a discarded value rather
  // than throwing, so the assertion below fails with the output shown instead.
  const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << r.out.substr(0, 2000);
  // The joined command is "echo" followed by " x" 100000 times: each continuation adds a single
  // space and its word.
  std::string expected = "echo";
  for (int n = 0; n < 100000; ++n) {
    expected += " x";
  }
  EXPECT_EQ(
      parsed["stages"][0]["instructions"][0]["command"].value("shell", ""),
      expected);
}

// Each file puts one invalid byte sequence in a different place: a keyword, an option name, a
// stage name, an image name, RUN text, a YAML key and value, and a pipeline image name. The check
// is that none of these bytes reaches a message unescaped.
TEST(HostileInput, BadEncodingAndControlCharactersNeverReachAMessageRaw) {
  TempDir dir;
  dir.write("ctx/Dockerfile", "FROM localhost/busybox\n");
  // For "nul.KImagefile" the length 15 keeps the embedded NUL byte, so the quoted YAML string
  // holds a backslash followed by NUL. Names that contain a slash are placed in subdirectories,
  // which are created below.
  const std::map<std::string, std::string> files = {
      {"name.Dockerfile", "FR\xffOM localhost/busybox\n"},
      {"flag.Dockerfile", "FROM localhost/busybox\nCOPY --fr\xc3om=a b c\n"},
      {"stage.Dockerfile", "FROM localhost/busybox AS st\xe2\x82\n"},
      {"image.Dockerfile", "FROM local\xf0\x9f\x98host/busybox\n"},
      {"ctx-bad/Dockerfile", "FROM localhost/busybox\nRUN echo \xc0\xaf\n"},
      {"key.KImagefile", "version: \"1\"\nba\xffse: localhost/busybox\n"},
      {"value.KImagefile", "version: \"1\"\nbase: localhost/\xed\xa0\x80\n"},
      {"names.yaml",
       "version: \"1\"\nimages:\n  a\xfe:\n    context: .\n    file: x\n"},
      // Valid UTF-8 that decodes to something worse.
      {"escape.Dockerfile",
       "FROM localhost/busybox\nCOPY --fr\x1b[2J\x1b[31mom=a b c\n"},
      {"surrogate.KImagefile", "version: \"1\"\nbase: \"\\ud800\"\n"},
      {"surrogate.yaml", "version: \"1\"\nimages:\n  \"\\udfff\": {}\n"},
      {"fails/Dockerfile", "FROM localhost/busybox\nRUN exit 3\n"},
      {"escape.yaml",
       "version: \"1\"\nimages:\n  \"a\\e[2Jb\":\n    context: fails\n"
       "    file: fails/Dockerfile\n"},
      {"nul.KImagefile", std::string("version: \"1\\\0\"\n", 15)},
  };
  for (const auto& [name, content] : files) {
    fs::create_directories((dir.path() / name).parent_path());
    write_file(dir.path() / name, content);
  }
  // Undecodable file content is a command failure (status 1). Undecodable text options are usage
  // errors (status 2).
  const std::string not_utf8 = "stream did not contain valid UTF-8";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {{"validate", "name.Dockerfile"}, 1, not_utf8},
      {{"validate", "flag.Dockerfile"}, 1, not_utf8},
      {{"validate", "stage.Dockerfile"}, 1, not_utf8},
      {{"validate", "image.Dockerfile"}, 1, not_utf8},
      {{"build", "--no-tui", "ctx-bad"}, 1, not_utf8},
      {{"validate", "key.KImagefile"}, 1, not_utf8},
      {{"validate", "value.KImagefile"}, 1, not_utf8},
      {{"build", "--no-tui", "-f", "value.KImagefile", "ctx"}, 1, not_utf8},
      {{"pipeline", "-f", "names.yaml"}, 1, not_utf8},
      // Text options must be UTF-8: a usage error.
      {{"build", "--no-tui", "--build-arg", "A\xff=1", "ctx"},
       2,
       "Invalid UTF-8"},
      {{"build", "--no-tui", "--build-arg", "A=\xff", "ctx"},
       2,
       "Invalid UTF-8"},
      {{"build", "--no-tui", "-t", "localhost/x\xff:1", "ctx"},
       2,
       "Invalid UTF-8"},
      {{"build", "--no-tui", "--target", "st\xff", "ctx"}, 2, "Invalid UTF-8"},
      {{"pipeline", "--set", "V=\xff", "-f", "names.yaml"}, 2, "Invalid UTF-8"},
      // Paths may be any bytes; messages show them with U+FFFD.
      {{"validate", "missing\xff"}, 1, "File not found: missing\xef\xbf\xbd"},
      {{"build", "--no-tui", "ctx\xff"},
       1,
       "Build context not found: ctx\xef\xbf\xbd"},
      {{"build", "--no-tui", "-f", "x\xff", "ctx"},
       1,
       "Failed to read build context at 'x\xef\xbf\xbd'"},
      {{"validate", "escape.Dockerfile"},
       1,
       "Unknown option: --fr\\u{1b}[2J\\u{1b}[31mom"},
      {{"validate", "surrogate.KImagefile"}, 1, "invalid unicode: 55296"},
      {{"pipeline", "-f", "surrogate.yaml"}, 1, "invalid unicode: 57343"},
      // The failure line names the image: escaped too.
      {{"pipeline", "--no-tui", "--no-fail-fast", "-f", "escape.yaml"},
       1,
       "Pipeline failed with 1 error"},
      {{"validate", "nul.KImagefile"},
       1,
       "KImagefile parse error: unknown escape character: \\0 at line 1"},
  };
  for (const auto& c : cases) {
    // The last argument names the file or context under test, which identifies the case in a
    // failure.
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    expect_refusal(orvane(c.args, dir.path()), c.status, c.expected);
  }
}

// The "billion laughs": ten aliases of the level below, nine levels deep.
std::string laughs(const std::string& leaf) {
  // Level 0 anchors a0 as a list of ten leaves. Each further level anchors a list made of the
  // previous level written inline plus nine aliases of its anchor. Ten copies per level over ten
  // levels come to 10^10 leaves once expanded, from text of only a few hundred bytes.
  std::string level = "&a0 [" + leaf;
  for (int n = 1; n < 10; ++n) {
    level += "," + leaf;
  }
  level += "]";
  for (int depth = 1; depth <= 9; ++depth) {
    std::string next = "&a" + std::to_string(depth) + " [" + level;
    for (int n = 1; n < 10; ++n) {
      next += ",*a" + std::to_string(depth - 1);
    }
    level = next + "]";
  }
  return level;
}

// The same with mappings.
std::string laughing_map(const std::string& leaf) {
  // Keys k0–k9 hold the ten copies per level, so ten levels again expand to 10^10 leaves.
  std::string level = "&m0 {k0: " + leaf;
  for (int n = 1; n < 10; ++n) {
    level += ", k" + std::to_string(n) + ": " + leaf;
  }
  level += "}";
  for (int depth = 1; depth <= 9; ++depth) {
    std::string next = "&m" + std::to_string(depth) + " {k0: " + level;
    for (int n = 1; n < 10; ++n) {
      next += ", k" + std::to_string(n) + ": *m" + std::to_string(depth - 1);
    }
    level = next + "}";
  }
  return level;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

// Every file must be refused with a status-1 message while memory stays bounded: either at the
// first type mismatch, or through a limit on alias expansion or nesting depth.
TEST(HostileInput, YamlBombsAndDeepNestingEndInAClearErrorInBoundedMemory) {
  TempDir dir;
  dir.write("Dockerfile", "FROM localhost/busybox\n");
  // A valid KImagefile head ending inside stage `s`, so that the field under test comes next.
  const std::string stage =
      "version: \"1\"\nstages:\n  s:\n    base: localhost/busybox\n";
  // The classic layout: each level one step further down.
  std::string classic = stage + "    steps:\n      - run: &a0 [" +
                        repeat("\"lol\",", 9) + "\"lol\"]\n";
  // Step d's run list holds ten aliases of step d-1's list. A failure is therefore expected at
  // steps[1], the first run that is a list of lists rather than of strings, before any deep
  // expansion.
  for (int depth = 1; depth <= 9; ++depth) {
    classic += "      - run: &a" + std::to_string(depth) + " [" +
               repeat("*a" + std::to_string(depth - 1) + ",", 9) + "*a" +
               std::to_string(depth - 1) + "]\n";
  }
  // Wide instead of deep: a thousand aliases of a thousand strings.
  const std::string wide_steps = stage + "    steps:\n      - &s {run: [" +
                                 repeat("\"echo\",", 999) + "\"echo\"]}\n" +
                                 repeat("      - *s\n", 1000);
  // Image i0 anchors a list of 1000 tags and the other 999 images alias it, which gives a million
  // tag strings from short text.
  std::string wide_images = "version: \"1\"\nimages:\n";
  for (int n = 0; n < 1000; ++n) {
    wide_images += "  i" + std::to_string(n) +
                   ":\n    context: .\n    file: Dockerfile\n    tags: " +
                   (n == 0 ? "&t [" + repeat("\"x\",", 999) + "\"x\"]" : "*t") +
                   "\n";
  }
  // Each line is indented one space more than the one before, giving 10000 nested block mappings.
  std::string block = "version: \"1\"\nstages:\n";
  for (int depth = 1; depth <= 10000; ++depth) {
    block += std::string(static_cast<std::size_t>(depth), ' ') + "k:\n";
  }
  // 10000 nested flow sequences; the mapping below nests 10000 flow maps around the value 1.
  const std::string deep_sequence =
      std::string(10000, '[') + std::string(10000, ']');
  const std::string deep_map =
      repeat("{a: ", 10000) + "1" + std::string(10000, '}');
  const std::map<std::string, std::string> files = {
      {"classic.KImagefile", classic},
      {"cmd.KImagefile", stage + "    cmd: " + laughs("\"lol\"") + "\n"},
      {"labels.KImagefile",
       stage + "    labels: " + laughing_map("\"lol\"") + "\n"},
      {"steps.KImagefile",
       stage + "    steps: " + laughs("{run: \"echo lol\"}") + "\n"},
      {"wide.KImagefile", wide_steps},
      {"tags.yaml",
       "version: \"1\"\nimages:\n  a:\n    context: .\n    tags: " +
           laughs("\"lol\"") + "\n"},
      {"vars.yaml", "version: \"1\"\nvars: " + laughing_map("\"lol\"") +
                        "\nimages:\n  a:\n    context: .\n"},
      {"images.yaml", "version: \"1\"\nimages: " +
                          laughing_map("{context: \".\", file: Dockerfile}") +
                          "\n"},
      {"wide.yaml", wide_images},
      {"seq.KImagefile", "version: \"1\"\nstages: " + deep_sequence + "\n"},
      {"map.KImagefile", "version: \"1\"\nstages: " + deep_map + "\n"},
      {"block.KImagefile", block},
      {"seq.yaml", "version: \"1\"\nimages: " + deep_sequence + "\n"},
      {"map.yaml", "version: \"1\"\nvars: " + deep_map + "\n"},
  };
  for (const auto& [name, content] : files) {
    write_file(dir.path() / name, content);
  }
  const std::string untagged = "data did not match any variant";
  const std::string too_deep = "recursion limit exceeded";
  const std::string expanded = "alias expansion limit exceeded";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"validate", "classic.KImagefile"},
       "stages.s.steps[1].run: " + untagged},
      {{"validate", "cmd.KImagefile"}, "stages.s.cmd: " + untagged},
      {{"validate", "labels.KImagefile"},
       "stages.s.labels.k0: invalid type: map, expected a string"},
      {{"validate", "steps.KImagefile"},
       "stages.s.steps[0]: invalid type: sequence, expected struct KStep"},
      {{"validate", "wide.KImagefile"}, expanded},
      {{"build", "--no-tui", "-f", "wide.KImagefile", "."}, expanded},
      {{"pipeline", "-f", "tags.yaml"},
       "images.a.tags[0]: invalid type: sequence, expected a string"},
      {{"pipeline", "-f", "vars.yaml"},
       "vars.k0: invalid type: map, expected a string"},
      {{"pipeline", "-f", "images.yaml"}, "images.k0: "},
      {{"pipeline", "-f", "wide.yaml"}, expanded},
      {{"validate", "seq.KImagefile"}, too_deep},
      {{"validate", "map.KImagefile"}, too_deep},
      {{"validate", "block.KImagefile"}, too_deep},
      {{"build", "--no-tui", "-f", "block.KImagefile", "."}, too_deep},
      {{"pipeline", "-f", "seq.yaml"}, too_deep},
      {{"pipeline", "-f", "map.yaml"}, too_deep},
  };
  // The containers are recorded first, so it can be checked afterwards that no refused command
  // left one behind.
  const auto containers = container_ids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    const auto r = orvane(c.args, dir.path());
    expect_refusal(r, 1, c.expected);
    EXPECT_LT(r.peak_rss_kib, kMemoryBoundKib);
  }
  EXPECT_EQ(container_ids(), containers);
}

TEST(HostileInput, ContextsAndFilesThatAreNotWhatTheySeem) {
  // Tests run as root, whom permission bits do not stop: an unreadable
  // directory cannot be shown here, so the context cases are a FIFO, a
  // dangling symbolic link and a regular file.
  TempDir dir;
  dir.write("ctx/Dockerfile", "FROM localhost/busybox\n");
  dir.write("file", "FROM localhost/busybox\n");
  // Opening a FIFO for reading waits for a writer, and none ever comes here. A command that opened
  // it would hang instead of refusing.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "fifo-ctx");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo-ctx/Dockerfile").c_str(), 0600), 0);
  // The target path is absolute and does not exist, so the link dangles.
  fs::create_symlink("/nonexistent/orvane", dir.path() / "dangling");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"build", "--no-tui", "fifo"}, "Not a directory"},
      {{"build", "--no-tui", "dangling"}, "Build context not found: dangling"},
      {{"build", "--no-tui", "file"}, "Not a directory"},
      {{"build", "--no-tui", "fifo-ctx"}, "Not a regular file"},
      {{"build", "--no-tui", "-f", "ctx", "ctx"}, "Is a directory"},
      {{"build", "--no-tui", "-f", "fifo", "ctx"}, "Not a regular file"},
      {{"build", "--no-tui", "-f", "dangling", "ctx"},
       "No such file or directory"},
      // A directory is a build context: its Dockerfile is what is read.
      {{"validate", "fifo-ctx"},
       "Failed to read fifo-ctx/Dockerfile: Not a regular file"},
      {{"validate", "fifo"}, "Failed to read fifo: Not a regular file"},
      {{"pipeline", "-f", "ctx"}, "ctx: Is a directory"},
      {{"pipeline", "-f", "fifo"}, "fifo: Not a regular file"},
  };
  // Taking both snapshots before the cases checks that no refusal creates a container or an image.
  const auto containers = container_ids();
  const auto images = image_ids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    expect_refusal(orvane(c.args, dir.path()), 1, c.expected);
  }
  EXPECT_EQ(container_ids(), containers);
  EXPECT_EQ(image_ids(), images);
}

// What a shell would make of a text: each piece would create a marker file.
std::string shell_bait(const fs::path& dir) {
  // Each shell form here (;, $(...), backticks, | and &&) would create one marker file if any
  // shell interpreted the text. The newline, quotes, backslash, $HOME and * test quoting as well.
  const std::string m = (dir / "marker").string();
  return "a\nb; touch " + m + "1 $(touch " + m + "2) `touch " + m +
         "3` | touch " + m + "4 && touch " + m + "5 ' \" \\ $HOME *";
}

// Checks marker1 to marker5, the files named in shell_bait.
bool any_marker(const fs::path& dir) {
  for (int n = 1; n <= 5; ++n) {
    if (fs::exists(dir / ("marker" + std::to_string(n)))) {
      return true;
    }
  }
  return false;
}

TEST(HostileInput, MetacharactersReachBuildahAsPlainArguments) {
  TempDir dir;
  // printf %s writes $V without adding anything, so the stored file can be compared with the bait
  // byte for byte.
  dir.write("Dockerfile",
            "FROM localhost/busybox\nARG V\nRUN printf %s \"$V\" > /value\n");
  const std::string bait = shell_bait(dir.path());
  const auto containers = container_ids();
  const auto images = image_ids();

  {
    SCOPED_TRACE("build argument");
    const std::string tag = "localhost/e2e-hostile/arg:1";
    const auto r = orvane({"build", "--no-tui", "--build-arg", "V=" + bait,
                           "-t", tag, dir.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The value is read back from the image's root file system. Equality proves the argument
    // travelled unchanged, with no shell splitting or expanding it.
    const auto fs = snapshot_rootfs(tag);
    ASSERT_TRUE(fs.contains("/value"));
    EXPECT_EQ(fs.at("/value").content, bait);
    EXPECT_FALSE(any_marker(dir.path()));
    // Removes the image this build made, so that the image_ids() checks in the loop below compare
    // against the original set.
    remove_images_since(images);
  }

  // Tags: refused before the build as usage errors, quoted on one line;
  // nothing interprets them on the way.
  for (const std::string& suffix :
       {std::string("\nfoo"), ";" + bait, "$(" + bait + ")", "`" + bait + "`",
        "|" + bait}) {
    SCOPED_TRACE(suffix);
    const auto r =
        orvane({"build", "--no-tui", "-t",
                "localhost/e2e-hostile/tag:1" + suffix, dir.path().string()});
    // The expected text stops before the suffix, whose characters differ from case to case. It
    // checks that the tag is quoted at the start of the message, followed by status 2 and no ERROR
    // line.
    expect_refusal(r, 2, "Invalid tag: \"localhost/e2e-hostile/tag:1");
    EXPECT_FALSE(any_marker(dir.path()));
    EXPECT_EQ(container_ids(), containers);
    EXPECT_EQ(image_ids(), images);
  }
}

TEST(HostileInput, CopySourcesStayInsideTheContext) {
  TempDir dir;
  dir.write("outside.txt", "outside the context\n");
  dir.write("ctx/sub/file", "inside\n");
  const fs::path ctx = dir.path() / "ctx";
  fs::create_symlink("../outside.txt", ctx / "link");
  // The links cover four cases: relative and absolute links to a file outside the context, a link
  // to the context's parent directory, and a link that stays inside the context.
  fs::create_symlink(dir.path() / "outside.txt", ctx / "abslink");
  fs::create_symlink("..", ctx / "dirlink");
  fs::create_symlink("sub/file", ctx / "inlink");
  const auto containers = container_ids();
  const auto images = image_ids();

  // buildah bud refuses these as well.
  for (const std::string source : {"../outside.txt", "sub/../../outside.txt",
                                   "link", "abslink", "dirlink/outside.txt"}) {
    // The source names the case. The expected message must quote it exactly.
    SCOPED_TRACE(source);
    write_file(ctx / "Dockerfile",
               "FROM localhost/busybox\nCOPY " + source + " /got\n");
    expect_refusal(
        orvane({"build", "--no-tui", ctx.string()}), 1,
        "Path escape attempt: '" + source + "' escapes build context");
    // buildah bud is run on the same context to confirm that it also refuses.
    EXPECT_NE(buildah({"bud", "--quiet", ctx.string()}).exit_code, 0);
    EXPECT_EQ(container_ids(), containers);
    EXPECT_EQ(image_ids(), images);
  }

  // Copying the whole context copies the links themselves, as bud does; a
  // link inside the context is followed.
  write_file(ctx / "Dockerfile",
             "FROM localhost/busybox\nCOPY . /got/\nCOPY inlink /followed\n");
  // One image built by this program and one by buildah bud from the same context, so that their
  // root file systems can be compared entry by entry.
  const std::string ours = "localhost/e2e-hostile/copy:ours";
  const std::string theirs = "localhost/e2e-hostile/copy:bud";
  const auto r = orvane({"build", "--no-tui", "-t", ours, ctx.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto bud = buildah({"bud", "--quiet", "-t", theirs, ctx.string()});
  ASSERT_EQ(bud.exit_code, 0) << bud.err;
  const auto got = snapshot_rootfs(ours);
  // An empty difference means the same types, modes, owners, sizes and contents as bud's result.
  EXPECT_EQ(fs_differences(got, snapshot_rootfs(theirs)), "");
  ASSERT_TRUE(got.contains("/got/link"));
  EXPECT_EQ(got.at("/got/link").type, 'l');
  // The link is kept as a link with its original target, not replaced by the outside file's
  // content.
  EXPECT_EQ(got.at("/got/link").content, "../outside.txt");
  ASSERT_TRUE(got.contains("/followed"));
  // inlink resolves to ctx/sub/file, so its content is copied.
  EXPECT_EQ(got.at("/followed").content, "inside\n");
  // No entry, whether file content or link target, holds the outside file's text, so no link was
  // followed out of the context.
  for (const auto& [path, entry] : got) {
    EXPECT_EQ(entry.content.find("outside the context"), std::string::npos)
        << path;
  }
  // Removes both images built here, leaving the storage as the test found it.
  remove_images_since(images);
  EXPECT_EQ(container_ids(), containers);
}

}  // namespace
}  // namespace orvane_e2e
