// The build command end to end: the real binary, the real buildah, both
// progress displays.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace orvane_e2e {
namespace {

// Uses two stages so both stage headers and the per-stage step numbering appear. The RUN writes
// one line to each stream, which the plain-display test uses to check indentation and colouring of
// step output.
constexpr const char* kTwoStages =
    "FROM localhost/busybox AS first\n"
    "RUN echo out-line && echo err-line >&2\n"
    "WORKDIR /srv\n"  // made by a buildah copy, whose digest must not show
    "FROM first\n"  // needed, so both stages are built
    "COPY greeting.txt .\n"
    "ENV A=1\n"
    "CMD [\"true\"]\n";

// A log line starts with a UTC timestamp that has fractional seconds. Any other line on standard
// error belongs to the progress display.
const std::regex kLogLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z .*)");

// The lines of `text` that are not log lines.
std::vector<std::string> progress_lines(const std::string& text) {
  // Keeps the lines in their original order; a trailing line without a newline is still read by
  // getline.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, kLogLine)) {
      out.push_back(line);
    }
  }
  return out;
}

// Keeps only log lines whose level word appears with a space on each side anywhere in the line.
std::vector<std::string> log_lines(const std::string& text, const std::string& level) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, kLogLine) && line.find(" " + level + " ") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// Runs the real binary under env after unsetting NO_COLOR, FORCE_COLOR, CI and TERM, so the test's
// own environment cannot change colour or display choices. env_changes then sets only what the
// case wants. It must come before the program path, because env treats NAME=VALUE words as
// settings only up to the first command word.
ProcessResult build(const std::vector<std::string>& env_changes,
                    const std::vector<std::string>& args,
                    const std::filesystem::path& cwd = {}) {
  std::vector<std::string> argv{"env", "-u", "NO_COLOR", "-u", "FORCE_COLOR",
                                "-u", "CI", "-u", "TERM"};
  argv.insert(argv.end(), env_changes.begin(), env_changes.end());
  argv.push_back(env("ORVANE_BUILD"));
  argv.push_back("build");
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, cwd);
}

// Returns an empty string when inspect_image returns null, so a test can assert the tag exists by
// checking for emptiness.
std::string image_id_of(const std::string& tag) {
  const auto inspect = inspect_image(tag);
  return inspect.is_null() ? "" : inspect.value("FromImageID", "");
}

// The same build runs with colour off and with colour forced. Standard output must carry only the
// summary, and standard error must carry the progress lines in order.
TEST(BuildCommand, PlainLinesOnStderrAndTheSummaryOnStdout) {
  const orvane_test::TempDir context;
  context.write("Dockerfile", kTwoStages);
  context.write("greeting.txt", "hello\n");
  struct Case {
    const char* name;
    std::string env;
    std::vector<std::string> err;
  };
  // The escape codes are spelled out in full. They are cyan 36 for stage headers, yellow 33 for
  // step lines, green 32 for stage completion, dim 2 for the step's standard error, and 0 to
  // reset.
  const std::string esc = "\x1b";
  const auto yellow = [&](const std::string& text) {
    return esc + "[33m" + text + esc + "[0m";
  };
  // Both cases expect the same lines; FORCE_COLOR colours them even though standard error is a
  // pipe. The step's standard output is indented five spaces and stays uncoloured in both cases.
  const std::vector<Case> cases = {
      {"NO_COLOR",
       "NO_COLOR=1",
       {"==> Stage 1: first (localhost/busybox)",
        "[1/2] STEP 1/2: RUN echo out-line && echo err-line >&2",
        "     out-line", "[1/2] STEP 2/2: WORKDIR /srv", "  Stage 1 complete",
        "==> Stage 2: unnamed (first)",
        "[2/2] STEP 1/3: COPY greeting.txt .", "[2/2] STEP 2/3: ENV A=1",
        "[2/2] STEP 3/3: CMD [\"true\"]", "  Stage 2 complete"}},
      {"FORCE_COLOR into a pipe",
       "FORCE_COLOR=1",
       {esc + "[36m==> Stage 1: first (localhost/busybox)" + esc + "[0m",
        yellow("[1/2] STEP 1/2: RUN echo out-line && echo err-line >&2"),
        "     out-line", yellow("[1/2] STEP 2/2: WORKDIR /srv"),
        esc + "[32m  Stage 1 complete" + esc + "[0m",
        esc + "[36m==> Stage 2: unnamed (first)" + esc + "[0m",
        yellow("[2/2] STEP 1/3: COPY greeting.txt ."),
        yellow("[2/2] STEP 2/3: ENV A=1"),
        yellow("[2/2] STEP 3/3: CMD [\"true\"]"),
        esc + "[32m  Stage 2 complete" + esc + "[0m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before_containers = container_ids();
    // --no-cache makes every step run on each pass of the loop, so the RUN output appears every
    // time.
    const auto r = build({c.env}, {"--no-tui", "--no-cache", "-t", "e2e-plain:1",
                                   context.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string id = image_id_of("e2e-plain:1");
    ASSERT_FALSE(id.empty());
    // Standard output: the result and nothing else. The image's layers:
    // the base's and one per commit, of the first stage and the last.
    EXPECT_EQ(std::regex_replace(r.out, std::regex(R"(Time:     \d+\.\ds)"),
                                 "Time:     T"),
              "\nImage ID: " + id +
                  "\nTags:     e2e-plain:1\nLayers:   3\nTime:     T\n");
    // The step's standard error comes in its own order with its standard
    // output: it is checked apart.
    auto got = progress_lines(r.err);
    // With colour, the step's standard error line is dimmed. It is found and removed wherever it
    // landed, so the remaining lines can be compared in strict order.
    const std::string err_line =
        c.env == "NO_COLOR=1" ? "     err-line"
                              : "     " + esc + "[2merr-line" + esc + "[0m";
    const auto at = std::find(got.begin(), got.end(), err_line);
    ASSERT_NE(at, got.end()) << r.err;
    got.erase(at);
    EXPECT_EQ(got, c.err);
    // "Using buildah" once; no "Found buildah" at the default level.
    const std::size_t using_at = r.err.find("Using buildah ");
    ASSERT_NE(using_at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Using buildah ", using_at + 1), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Found buildah"), std::string::npos) << r.err;
    // A successful build leaves no working container behind, and the tag is then removed so the
    // next case starts without it.
    EXPECT_EQ(container_ids(), before_containers);
    buildah({"rmi", "e2e-plain:1"});
  }
}

// With -q, standard output is exactly the 64-hex-digit image ID and a newline, and standard error
// is empty. The --iidfile receives the same ID without the newline.
TEST(BuildCommand, QuietPrintsExactlyTheIdAndNamesNothing) {
  const orvane_test::TempDir context;
  context.write("Dockerfile", "FROM localhost/busybox\nRUN echo quiet-run\n");
  const auto images = image_ids();
  const auto iidfile = context.path() / "iid";
  const auto r = build({"NO_COLOR=1"}, {"-q", "--no-cache", "--iidfile",
                                        iidfile.string(),
                                        context.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Drops the trailing newline, which the regex on the next line requires to be there.
  const std::string id = r.out.substr(0, r.out.size() - 1);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{64}\n"))) << r.out;
  EXPECT_EQ(r.err, "");
  std::ifstream in(iidfile);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), id);
  // Untagged, the image has no name of ours, as buildah bud leaves it.
  const auto listed = buildah({"images", "--format", "{{.Name}}", "--filter",
                               "id=" + id});
  EXPECT_EQ(listed.out, "<none>\n");
  // The image has no tag to remove it by, so everything created since the earlier image listing is
  // removed instead.
  remove_images_since(images);
}

// Each line of standard output must be one JSON object. duration_ms must be an unsigned number and
// is set to 0 so the stream can be compared exactly. ordered_json keeps keys in the order they
// were emitted, so the comparison also fixes field order.
TEST(BuildCommand, JsonProgressIsOneObjectPerLine) {
  const orvane_test::TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\nCOPY greeting.txt .\nRUN cat greeting.txt\n");
  context.write("greeting.txt", "hello\n");
  const auto r = build({"NO_COLOR=1"}, {"--progress", "json", "--no-cache", "-t",
                                        "e2e-json:1", context.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string id = image_id_of("e2e-json:1");
  std::vector<std::string> got;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // With a null callback and exceptions off, a bad line parses to a discarded value instead of
    // throwing, so the ASSERT that follows reports that line.
    auto event = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    if (event.contains("duration_ms")) {
      EXPECT_TRUE(event["duration_ms"].is_number_unsigned()) << line;
      event["duration_ms"] = 0;
    }
    got.push_back(event.dump());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
      R"({"event":"stage","stage":1,"stages":1,"name":null,"base":"localhost/busybox","steps":2})",
      R"({"event":"step","stage":1,"step":1,"steps":2,"instruction":"COPY greeting.txt ."})",
      R"({"event":"step_done","stage":1,"step":1,"cached":false,"duration_ms":0})",
      R"({"event":"step","stage":1,"step":2,"steps":2,"instruction":"RUN cat greeting.txt"})",
      R"({"event":"output","stage":1,"step":2,"stream":"stdout","line":"hello"})",
      R"({"event":"step_done","stage":1,"step":2,"cached":false,"duration_ms":0})",
      R"({"event":"stage_done","stage":1})",
      R"({"event":"result","image_id":")" + id +
          R"(","tags":["e2e-json:1"],"layers":2,"duration_ms":0})",
  }));
  buildah({"rmi", "e2e-json:1"});

  // A failure ends the stream with its own event.
  context.write("Dockerfile", "FROM localhost/busybox\nRUN exit 3\n");
  // The failed event carries the command's exit status, 1, not the RUN's status of 3.
  const auto failed = build({"NO_COLOR=1"}, {"--progress", "json",
                                             context.path().string()});
  EXPECT_EQ(failed.exit_code, 1);
  std::istringstream lines(failed.out);
  std::string line;
  std::string last;
  // Every line must still be a JSON object, and the loop keeps the last one to check the final
  // event.
  while (std::getline(lines, line)) {
    EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
    last = line;
  }
  const auto end = nlohmann::json::parse(last, nullptr, false);
  EXPECT_EQ(end.value("event", ""), "failed") << last;
  EXPECT_EQ(end.value("exit_status", 0), 1) << last;
}

// A failing RUN prints nothing to standard output and shows its output once as an indented
// progress line. It then ends with exactly one ERROR log line naming the Dockerfile line, the
// instruction and the exit code.
TEST(BuildCommand, FailingRunReportsOnStderrAndExits1) {
  const orvane_test::TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\nRUN echo boom >&2; exit 3\n");
  const auto containers = container_ids();
  const auto images = image_ids();
  const auto r = build({"NO_COLOR=1"}, {"--no-tui", context.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const auto err = progress_lines(r.err);
  EXPECT_NE(std::find(err.begin(), err.end(), "     boom"), err.end()) << r.err;
  EXPECT_EQ(log_lines(r.err, "ERROR").size(), 1u) << r.err;
  // The error names the place and the status once; the output was shown.
  EXPECT_TRUE(r.err.find("ERROR Build failed: Dockerfile:2: RUN echo boom "
                         ">&2; exit 3: exit code 3\n") != std::string::npos)
      << r.err;
  // find and rfind agree only when 'boom' followed by a newline appears once, so the error message
  // does not repeat output that was already shown.
  EXPECT_EQ(r.err.find("boom\n"), r.err.rfind("boom\n")) << r.err;
  // Under -q nothing showed the output: the error ends in its last lines.
  const auto quiet = build({"NO_COLOR=1"}, {"-q", context.path().string()});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_TRUE(quiet.err.find(": exit code 3; its last lines of output:\n"
                             "  boom\n") != std::string::npos)
      << quiet.err;
  // Neither failed build leaves containers or images behind.
  EXPECT_EQ(container_ids(), containers);
  EXPECT_EQ(image_ids(), images);
}

// Every case fails before an image is made. Usage errors exit with 2 and print the bare message
// with a help hint. All other errors exit with 1 and print a single ERROR log line.
TEST(BuildCommand, FailuresBeforeTheBuild) {
  const orvane_test::TempDir context;
  context.write("Dockerfile", "FROM localhost/busybox\n");
  const orvane_test::TempDir misspelt;
  misspelt.write("Dockerfile",
                 "FROM localhost/busybox\nRUN echo setup\nUSR nobody\n"
                 "CMD [\"id\"]\n");
  const orvane_test::TempDir missing_base;
  missing_base.write("Dockerfile",
                     "FROM localhost/busybox AS unused\n\nFROM localhost/nope\n");
  const std::string ctx = context.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  const std::vector<Case> cases = {
      // Usage errors, found before buildah is even looked for.
      {{"--build-arg", "=x", ctx},
       "Invalid build arg (expected KEY=VALUE or KEY): =x", 2},
      {{"--runtime", "cobol", ctx},
       "Unknown runtime: cobol (known: node20, node22, python312, python313, "
       "rust, go, deno, bun)",
       2},
      {{"--push", ctx}, "--push needs at least one -t/--tag to push", 2},
      {{"-t", "Bad:Tag", ctx},
       "Invalid tag: \"Bad:Tag\" (expected a lower-case name like "
       "registry/repo:tag)",
       2},
      {{"/nonexistent/ctx"},
       "Build context not found: /nonexistent/ctx: No such file or directory", 1},
      {{"--target", "nope", ctx},
       "Build failed: Stage 'nope' not found in Dockerfile", 1},
      {{misspelt.path().string()},
       "Build failed: Dockerfile:3: unknown instruction: "
       "USR",
       1},
      // A base's error names its FROM line.
      {{"--pull=never", missing_base.path().string()},
       "Build failed: Dockerfile:3: Invalid instruction 'FROM': image "
       "'localhost/nope' is not in local storage and --pull=never forbids "
       "pulling it",
       1},
      // A template's base not to be had says which it is and what to do.
      {{"--runtime", "node20", "--pull=never", ctx},
       // Line 7 of the template as `runtimes --show node20` writes it.
       "Build failed: Dockerfile:7: Invalid instruction 'FROM': image "
       "'node:20-alpine' is not in local storage and --pull=never "
       "forbids pulling it; the node20 "
       "template builds on node:20-alpine; to build on a local image "
       "instead, give it that name (buildah tag IMAGE node:20-alpine) or "
       "write the template out (orvane-build runtimes --show node20 > "
       "Dockerfile), change its FROM lines and build with -f Dockerfile",
       1},
  };
  // The image list is compared after all cases, since none of them should create an image.
  const auto images = image_ids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // --no-tui comes first, so each case lists only the arguments that differ.
    std::vector<std::string> args{"--no-tui"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = build({"NO_COLOR=1"}, args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    if (c.status == 2) {
      // As the parser's usage errors: the message alone, no log line.
      EXPECT_EQ(r.err, c.message + "\nRun with --help for more information.\n");
      continue;
    }
    const auto errors = log_lines(r.err, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << r.out << r.err;
    // The comparison uses ends_with because the log line begins with a timestamp and the level.
    EXPECT_TRUE(errors[0].ends_with("ERROR " + c.message)) << errors[0];
  }
  EXPECT_EQ(image_ids(), images);
}

// The display closes by itself and leaves the summary on the normal screen;
// a failure leaves the failed step's output there instead.
TEST(BuildCommand, FullScreenDisplayOnARealTerminal) {
  // tmux must be installed; without it the test fails instead of being skipped.
  ASSERT_EQ(orvane_test::run_command({"tmux", "-V"}).status, 0);
  const orvane_test::TempDir dir;
  dir.write("ctx/Dockerfile", kTwoStages);
  dir.write("ctx/greeting.txt", "hello\n");
  dir.write("bad/Dockerfile",
            "FROM localhost/busybox\nRUN echo why-$((6*7)) && exit 3\n");
  // A single shell script runs a good build with --tui, then a failing build with no display flag,
  // and echoes each exit status. exec cat keeps the pane open so the final screen can still be
  // read.
  const auto script = dir.write(
      "session.sh",
      "echo 'shell ready'\nNO_COLOR=1 '" + env("ORVANE_BUILD") +
          "' build --tui --no-cache -t e2e-tui:1 '" +
          (dir.path() / "ctx").string() + "'\necho \"build exited $?\"\n" +
          "NO_COLOR=1 '" + env("ORVANE_BUILD") + "' build '" +
          (dir.path() / "bad").string() +
          "'\necho \"bad build exited $?\"\nexec cat\n");
  const orvane_test::TmuxSession tmux((dir.path() / "tmux.sock").string());
  // The pane is 120 columns by 40 rows, and the script runs as its only program.
  ASSERT_TRUE(tmux.start(120, 40, "sh " + script.string()));

  // No key is pressed: both displays close when their build ends.
  const std::string screen = tmux.wait_for_text("bad build exited", 240);
  using orvane_test::has;
  EXPECT_TRUE(has(screen, "build exited 0")) << screen;
  const std::string id = image_id_of("e2e-tui:1");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(has(screen, "Image ID: " + id)) << screen;
  EXPECT_TRUE(has(screen, "Tags:     e2e-tui:1")) << screen;
  // The text 'Build Progress' must not remain on the final screen after the display closes.
  EXPECT_FALSE(has(screen, "Build Progress")) << screen;
  // The failed step and its output, once, then the one error line.
  EXPECT_TRUE(has(screen, "[1/1] STEP 1/1: RUN echo why-$((6*7)) && exit 3"))
      << screen;
  // The shell in the container expands $((6*7)), so the output reads why-42 while the step header
  // shows the text as written. Finding it again past the first match shows it appears once.
  const std::size_t why = screen.find("     why-42");
  ASSERT_NE(why, std::string::npos) << screen;
  EXPECT_EQ(screen.find("     why-42", why + 1), std::string::npos) << screen;
  EXPECT_TRUE(has(screen, "ERROR Build failed: ")) << screen;
  EXPECT_TRUE(has(screen, "bad build exited 1")) << screen;
  // The terminal must end on the normal screen with the cursor visible, so the display restored
  // both before it exited.
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0\n");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1\n");
  buildah({"rmi", "e2e-tui:1"});
}

}  // namespace
}  // namespace orvane_e2e
