// The build command end to end: the real binary, the real buildah, both
// progress displays.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace orvane_e2e {
namespace {

constexpr const char* kTwoStages =
    "FROM localhost/busybox AS first\n"
    "RUN echo out-line && echo err-line >&2\n"
    "WORKDIR /srv\n"  // made by a buildah copy, whose digest must not show
    "FROM localhost/busybox\n"
    "COPY --from=first /srv /srv\n"  // the final stage needs the first
    "ENV A=1\n"
    "CMD [\"true\"]\n";

const std::regex kLogLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z .*)");

// The lines of `text` that are not log lines.
std::vector<std::string> progress_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, kLogLine)) {
      out.push_back(line);
    }
  }
  return out;
}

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

std::string image_id_of(const std::string& tag) {
  const auto inspect = inspect_image(tag);
  return inspect.is_null() ? "" : inspect.value("FromImageID", "");
}

TEST(BuildCommand, PlainLinesWithAndWithoutColour) {
  const orvane_test::TempDir context;
  context.write("Dockerfile", kTwoStages);
  struct Case {
    const char* name;
    std::string env;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const std::string run_text =
      "Run(RunInstruction { command: Shell(\"echo out-line && echo err-line "
      ">&2\"), mounts: [], network: None, security: None })";
  const std::string esc = "\x1b";
  const std::string copy_text =
      "  -> Copy(CopyInstruction { sources: [\"/srv\"], destination: \"/srv\", "
      "from: Some(\"first\"), chown: None, chmod: None, link: false, exclude: [] })";
  const std::vector<Case> cases = {
      {"NO_COLOR",
       "NO_COLOR=1",
       {"==> Stage 1: first (localhost/busybox)", "  -> " + run_text,
        "     out-line", "  -> Workdir(\"/srv\")", "  Stage 1 complete",
        "==> Stage 2: unnamed (localhost/busybox)",
        copy_text,
        "  -> Env(EnvInstruction { vars: {\"A\": \"1\"} })",
        "  -> Cmd(Exec([\"true\"]))", "  Stage 2 complete", "",
        "Build complete: @ID@", "", "Image ID: @ID@", "Tags:     e2e-plain:1",
        "Layers:   5", "Time:     T"},
       {"     err-line"}},
      {"FORCE_COLOR",
       "FORCE_COLOR=1",
       {esc + "[36m==> Stage 1: first (localhost/busybox)" + esc + "[0m",
        esc + "[33m  -> " + run_text + esc + "[0m", "     out-line",
        esc + "[33m  -> Workdir(\"/srv\")" + esc + "[0m",
        esc + "[32m  Stage 1 complete" + esc + "[0m",
        esc + "[36m==> Stage 2: unnamed (localhost/busybox)" + esc + "[0m",
        esc + "[33m" + copy_text + esc + "[0m",
        esc + "[33m  -> Env(EnvInstruction { vars: {\"A\": \"1\"} })" + esc + "[0m",
        esc + "[33m  -> Cmd(Exec([\"true\"]))" + esc + "[0m",
        esc + "[32m  Stage 2 complete" + esc + "[0m", "",
        esc + "[32mBuild complete: @ID@" + esc + "[0m", "", "Image ID: @ID@",
        "Tags:     e2e-plain:1", "Layers:   5", "Time:     T"},
       {"     " + esc + "[2merr-line" + esc + "[0m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before_containers = container_ids();
    const auto r = build({c.env}, {"--no-tui", "--no-cache", "-t", "e2e-plain:1",
                                   context.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string id = image_id_of("e2e-plain:1");
    ASSERT_FALSE(id.empty());
    std::vector<std::string> expected = c.out;
    for (auto& line : expected) {
      if (const std::size_t at = line.find("@ID@"); at != std::string::npos) {
        line.replace(at, 4, id);
      }
    }
    auto got = progress_lines(r.out);
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(std::regex_match(got.back(), std::regex(R"(Time:     \d+\.\ds)")))
        << got.back();
    got.back() = "Time:     T";
    EXPECT_EQ(got, expected);
    EXPECT_EQ(progress_lines(r.err), c.err);
    EXPECT_EQ(container_ids(), before_containers);
    buildah({"rmi", "e2e-plain:1"});
  }
}

TEST(BuildCommand, FailingRunReportsOnStderrAndExits1) {
  const orvane_test::TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\nRUN echo boom >&2; exit 3\n");
  const auto containers = container_ids();
  const auto images = image_ids();
  const auto r = build({"NO_COLOR=1"}, {"--no-tui", context.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  // buildah adds its own lines to the step's standard error, relayed in an
  // order of its own; the failure line carries all of it.
  const auto err = progress_lines(r.err);
  EXPECT_NE(std::find(err.begin(), err.end(), "     boom"), err.end()) << r.err;
  const std::size_t failed = r.err.find("\nBuild failed: ");
  ASSERT_NE(failed, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("boom", failed), std::string::npos) << r.err;
  // The empty line that goes to stdout with the failure.
  const auto out = progress_lines(r.out);
  EXPECT_NE(std::find(out.begin(), out.end(), ""), out.end()) << r.out;
  EXPECT_EQ(log_lines(r.out, "ERROR").size(), 1u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex(R"(ERROR Build failed: Buildah execution failed: buildah run .* \(exit code 3\): )")))
      << r.out;
  EXPECT_NE(r.out.find("boom", static_cast<std::size_t>(m.position(0))),
            std::string::npos);
  EXPECT_EQ(container_ids(), containers);
  EXPECT_EQ(image_ids(), images);
}

TEST(BuildCommand, FailuresBeforeTheBuild) {
  const orvane_test::TempDir context;
  context.write("Dockerfile", "FROM localhost/busybox\n");
  const orvane_test::TempDir misspelt;
  misspelt.write("Dockerfile",
                 "FROM localhost/busybox\nRUN echo setup\nUSR nobody\n"
                 "CMD [\"id\"]\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status = 1;
  };
  const std::vector<Case> cases = {
      {{misspelt.path().string()},
       "Build failed: Dockerfile parse error at line 3: unknown instruction: "
       "USR"},
      {{"--build-arg", "=x", context.path().string()},
       "Invalid build arg (expected KEY=VALUE or KEY): =x",
       2},
      {{"/nonexistent/ctx"},
       "Build context not found: /nonexistent/ctx: No such file or directory"},
      {{"--runtime", "cobol", context.path().string()}, "Unknown runtime: cobol"},
      {{"--target", "nope", context.path().string()},
       "Build failed: Stage 'nope' not found in Dockerfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"--no-tui"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = build({"NO_COLOR=1"}, args);
    EXPECT_EQ(r.exit_code, c.status);
    const auto errors = log_lines(r.out, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << r.out << r.err;
    EXPECT_TRUE(errors[0].ends_with("ERROR " + c.message)) << errors[0];
  }
}

TEST(BuildCommand, FullScreenDisplayOnARealTerminal) {
  ASSERT_EQ(orvane_test::run_command({"tmux", "-V"}).status, 0);
  const orvane_test::TempDir dir;
  dir.write("ctx/Dockerfile", kTwoStages);
  const auto script = dir.write(
      "session.sh",
      "echo 'shell ready'\n'" + env("ORVANE_BUILD") +
          "' build --tui --no-cache -t e2e-tui:1 '" +
          (dir.path() / "ctx").string() +
          "' > '" + (dir.path() / "out.log").string() +
          "'\necho \"build exited $?\"\nexec cat\n");
  const orvane_test::TmuxSession tmux((dir.path() / "tmux.sock").string());
  ASSERT_TRUE(tmux.start(100, 30, "sh " + script.string()));

  std::string screen = tmux.wait_for_text("Build complete!", 120);
  using orvane_test::has;
  EXPECT_TRUE(has(screen, "┌ Build Progress ─")) << screen;
  EXPECT_TRUE(has(screen, "│Stage 2/2: (localhost/busybox)")) << screen;
  EXPECT_TRUE(has(screen, "█ 5/5 instructions│")) << screen;
  EXPECT_TRUE(has(screen, "┌ Stage 2 ─")) << screen;
  EXPECT_TRUE(has(screen, "│✓ Env(EnvInstruction { vars: {\"A\": \"1\"} })")) << screen;
  EXPECT_TRUE(has(screen, "│✓ Cmd(Exec([\"true\"]))")) << screen;
  EXPECT_TRUE(has(screen, "│Image: ")) << screen;
  EXPECT_TRUE(has(screen, "Press 'q' to exit")) << screen;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1\n");

  tmux.keys("q");
  screen = tmux.wait_for_text("build exited");
  EXPECT_TRUE(has(screen, "build exited 0")) << screen;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0\n");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1\n");
  EXPECT_FALSE(image_id_of("e2e-tui:1").empty());
  buildah({"rmi", "e2e-tui:1"});
}

}  // namespace
}  // namespace orvane_e2e
