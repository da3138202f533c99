/*
 * Tests PipelineExecutor, which builds a manifest's images in dependency waves on separate threads
 * and then pushes their tags, and make_image_builder, which turns one manifest image into an
 * ImageBuilder. A factory gives each image its own FakeRunner, so a test learns which builds
 * started and can make a step fail or make the factory throw. A shared pusher FakeRunner records
 * the push commands. Results are read from the returned PipelineResult and from the
 * pipeline-target log lines captured during the run, while Gate and GatedRunner hold builds
 * mid-wave so an interrupt arrives while they run.
 */
#include "builder/pipeline/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "builder/buildah/registry.hpp"
#include "builder/log.hpp"
#include "support/captured_log.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::pipeline {
namespace {

namespace fs = std::filesystem;
using buildah::BuildahCommand;
using buildah::CommandOutput;
using orvane_test::FakeRunner;
using orvane_test::TempDir;

// A fake buildah per image, made on the image's build thread. Steps that run
// `false` fail; the image named `throwing` makes its thread end with an
// exception.
class Runners {
 public:
  // The image for which the factory throws instead of returning a runner; that image is therefore
  // never recorded as started.
  std::string throwing;

  // The returned lambda captures this, so the Runners object must outlive the executor's use of
  // the factory. Build threads call it concurrently, hence the mutex around made_.
  BuildRunnerFactory factory() {
    return [this](std::string_view image) -> std::shared_ptr<FakeRunner> {
      if (image == throwing) {
        throw std::runtime_error("runner exploded");
      }
      auto runner = std::make_shared<FakeRunner>();
      // A RUN false step reaches buildah as a command containing `-c false`; answering it with
      // exit 1 fails that build, and this stderr becomes the last output quoted in its failure.
      runner->reply_when("-c false", CommandOutput{"", "false failed\n", 1});
      std::lock_guard lock(mutex_);
      // Recorded only after a runner exists; if a name were made twice, emplace would keep the
      // first runner.
      made_.emplace(image, runner);
      return runner;
    };
  }
  // Names of the images whose runner was made, which is how a test tells which builds began.
  std::set<std::string> started() {
    std::lock_guard lock(mutex_);
    std::set<std::string> names;
    for (const auto& [name, runner] : made_) {
      names.insert(name);
    }
    return names;
  }

 private:
  std::mutex mutex_;
  // std::less<> makes the comparator transparent, so lookups can compare string keys with other
  // string-like types without converting them first.
  std::map<std::string, std::shared_ptr<FakeRunner>, std::less<>> made_;
};

// The executor's log lines, with their levels.
class PipelineLog {
 public:
  // Only lines for log::kPipeline, each as `LEVEL message`. Each test creates this object before
  // the run, so the run's lines are caught.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : captured_.lines(log::kPipeline)) {
      out.push_back(std::string(level_name(line.level)) + " " + line.message);
    }
    return out;
  }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Index of the first matching line, or lines().size() when the line is absent, so a caller
  // checks presence by comparing against the size.
  std::size_t position(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), line) -
                                    all.begin());
  }

 private:
  static const char* level_name(log::Level level) {
    switch (level) {
      case log::Level::info:
        return "INFO";
      case log::Level::warn:
        return "WARN";
      case log::Level::error:
        return "ERROR";
      // Every level other than these three, debug for example, prints as OTHER.
      default:
        return "OTHER";
    }
  }
  orvane_test::CapturedLog captured_;
};

// On a parse failure the test is marked failed and an empty pipeline is returned, so the caller
// can still go on.
KPipeline manifest(std::string_view yaml) {
  auto parsed = parse_pipeline(yaml);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
  return parsed.value_or(KPipeline{});
}

// A context per image under `dir`, its Dockerfile succeeding or not.
void context(const TempDir& dir, const std::string& name, bool succeeds) {
  dir.write(name + "/Dockerfile",
            succeeds ? "FROM scratch\nLABEL image=" + name + "\n"
                     : "FROM scratch\nRUN false\n");
}

// base and tools need nothing and form wave 0. app needs base and worker needs base and tools, so
// both wait for wave 1. ${V} expands to 1.0 in tags, and worker has no tags.
constexpr std::string_view kFourImages =
    "vars:\n"
    "  V: \"1.0\"\n"
    "images:\n"
    "  base:\n"
    "    file: base/Dockerfile\n"
    "    context: base\n"
    "    tags: [\"reg/base:${V}\"]\n"
    "  tools:\n"
    "    file: tools/Dockerfile\n"
    "    context: tools\n"
    "    tags: [\"reg/tools:${V}\", \"reg/tools:latest\"]\n"
    "  app:\n"
    "    file: app/Dockerfile\n"
    "    context: app\n"
    "    tags: [\"reg/app:${V}\"]\n"
    "    depends_on: [base]\n"
    "  worker:\n"
    "    file: worker/Dockerfile\n"
    "    context: worker\n"
    "    depends_on: [base, tools]\n";

// What one run yields: the result, the images whose runner was made, and every command the pusher
// received.
struct Run {
  Result<PipelineResult> result;
  std::set<std::string> started;
  std::vector<std::string> pushes;
};

Run run(const TempDir& dir, std::string_view yaml, PipelineOptions options,
        Runners& runners, const std::shared_ptr<FakeRunner>& pusher) {
  PipelineExecutor executor(manifest(yaml), dir.path(), runners.factory(),
                            pusher, options);
  // run() is called on an rvalue and consumes the executor, so each executor runs once.
  auto result = std::move(executor).run();
  return {std::move(result), runners.started(), pusher->calls()};
}

TEST(PipelineExecutor, BuildsWaveAfterWaveAndPushesEveryTag) {
  TempDir dir;
  for (const char* name : {"base", "tools", "app", "worker"}) {
    context(dir, name, true);
  }
  Runners runners;
  auto pusher = std::make_shared<FakeRunner>();
  // Replies match any pusher command containing this text, so only the push of reg/tools:1.0 is
  // refused.
  pusher->reply_when("reg/tools:1.0",
                     CommandOutput{"", "denied: access forbidden\n", 1});
  PipelineLog log;
  const auto r =
      run(dir, kFourImages, {.fail_fast = true, .push = true}, runners, pusher);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();

  const auto& succeeded = r.result->succeeded;
  ASSERT_EQ(succeeded.size(), 4u);
  EXPECT_TRUE(r.result->failed.empty());
  EXPECT_EQ(succeeded.at("tools").tags,
            (std::vector<std::string>{"reg/tools:1.0", "reg/tools:latest"}));
  // The fake runner reports `id-` plus the image's first tag as its id. worker has no tag, so its
  // id is read from the result further down.
  EXPECT_EQ(succeeded.at("tools").image_id, "id-reg/tools:1.0");
  EXPECT_TRUE(succeeded.at("worker").tags.empty());

  // Waves in order; each wave's outcomes logged before the next starts.
  EXPECT_EQ(log.lines().front(), "INFO Building 4 images in 2 waves");
  const auto wave0 = log.position("INFO Wave 0: [\"base\", \"tools\"]");
  const auto wave1 = log.position("INFO Wave 1: [\"app\", \"worker\"]");
  const auto base =
      log.position("INFO [base] Build succeeded: id-reg/base:1.0");
  const auto tools =
      log.position("INFO [tools] Build succeeded: id-reg/tools:1.0");
  const auto app = log.position("INFO [app] Build succeeded: id-reg/app:1.0");
  const auto worker = log.position("INFO [worker] Build succeeded: " +
                                   succeeded.at("worker").image_id);
  // position gives the size for a missing line, so this asserts that worker's line exists before
  // any order is compared.
  ASSERT_LT(worker, log.lines().size());
  EXPECT_LT(wave0, std::min(base, tools));
  EXPECT_LT(std::max(base, tools), wave1);
  EXPECT_LT(wave1, std::min(app, worker));

  // Pushes: every tag in order, each retried by buildah; a refused one is
  // an error and leaves its image among those not pushed.
  const std::string push = "push --retry 3 --retry-delay 2s ";
  // Tags go image by image in name order (app, base, tools), each tag in its image's order; worker
  // has no tags and adds nothing.
  EXPECT_EQ(r.pushes, (std::vector<std::string>{
                          push + "reg/app:1.0", push + "reg/base:1.0",
                          push + "reg/tools:1.0", push + "reg/tools:latest"}));
  EXPECT_TRUE(log.has("INFO Pushing 4 images"));
  EXPECT_TRUE(log.has("INFO [tools] Pushed: reg/tools:latest"));
  EXPECT_TRUE(log.has("ERROR [tools] Failed to push reg/tools:1.0: Buildah "
                      "execution failed: buildah " +
                      push +
                      "reg/tools:1.0 (exit code 1): denied: access "
                      "forbidden\n"));
  // The refused tag is listed under its image, while tools:latest, pushed after it, is not.
  EXPECT_EQ(r.result->not_pushed,
            (std::map<std::string, std::vector<std::string>>{
                {"tools", {"reg/tools:1.0"}}}));
}

// A registry that cannot be reached is reported once, and its later tags
// are not tried; other registries still get theirs.
TEST(PipelineExecutor, AnUnreachableRegistryIsReportedOnce) {
  TempDir dir;
  context(dir, "a", true);
  context(dir, "b", true);
  Runners runners;
  auto pusher = std::make_shared<FakeRunner>();
  // The leading space and trailing slash limit the match to push arguments that name registry
  // down:5000.
  pusher->reply_when(
      " down:5000/",
      CommandOutput{"", "dial tcp 127.0.0.1:5000: connect: connection refused\n",
                    125});
  PipelineLog log;
  const auto r = run(dir,
                     "images:\n"
                     "  a:\n    file: a/Dockerfile\n    context: a\n"
                     "    tags: [\"down:5000/a:1\", \"reg/a:1\"]\n"
                     "  b:\n    file: b/Dockerfile\n    context: b\n"
                     "    tags: [\"down:5000/b:1\", \"down:5000/b:2\"]\n",
                     {.fail_fast = true, .push = true}, runners, pusher);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
  const std::string push = "push --retry 3 --retry-delay 2s ";
  // a's first tag fails and marks down:5000 unreachable. reg/a:1 still goes out, and neither of
  // b's tags is tried, yet all three down tags land in not_pushed.
  EXPECT_EQ(r.pushes, (std::vector<std::string>{push + "down:5000/a:1",
                                                push + "reg/a:1"}));
  EXPECT_EQ(r.result->not_pushed,
            (std::map<std::string, std::vector<std::string>>{
                {"a", {"down:5000/a:1"}},
                {"b", {"down:5000/b:1", "down:5000/b:2"}}}));
  std::vector<std::string> reports;
  for (const auto& line : log.lines()) {
    if (line.starts_with("ERROR")) {
      reports.push_back(line);
    }
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with(
      "ERROR Registry down:5000 cannot be reached; no more pushes to it: "))
      << reports[0];
  EXPECT_NE(reports[0].find("connection refused"), std::string::npos);
}

TEST(PipelineExecutor, RegistryOfAReference) {
  for (const auto& [reference, registry] :
       std::vector<std::pair<std::string, std::string>>{
           {"down:5000/a:1", "down:5000"},
           {"docker://127.0.0.1:5000/cache:k", "127.0.0.1:5000"},
           {"quay.io/org/a", "quay.io"},
           {"localhost/a:1", "localhost"},
           {"library/alpine", "docker.io"},
           {"alpine", "docker.io"}}) {
    EXPECT_EQ(buildah::registry_of(reference), registry) << reference;
  }
}

// Both wave-0 images fail. The wave still lets both builds finish before the run ends, and each
// dependent is skipped naming every failed dependency it has.
TEST(PipelineExecutor, FailFastEndsTheRunAfterTheWave) {
  TempDir dir;
  context(dir, "base", false);
  context(dir, "tools", false);
  context(dir, "app", true);
  context(dir, "worker", true);
  Runners runners;
  auto pusher = std::make_shared<FakeRunner>();
  PipelineLog log;
  const auto r =
      run(dir, kFourImages, {.fail_fast = true, .push = true}, runners, pusher);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
  // Both builds of the wave ran and are reported; no later wave started.
  EXPECT_EQ(r.started, (std::set<std::string>{"base", "tools"}));
  // The failure text points at the Dockerfile line and instruction and then quotes the indented
  // last lines of stderr.
  const std::string failure =
      "Dockerfile:2: RUN false: exit code 1; its last lines of output:\n"
      "  false failed";
  EXPECT_EQ(r.result->failed, (std::map<std::string, std::string>{
                                  {"base", failure}, {"tools", failure}}));
  EXPECT_EQ(r.result->skipped,
            (std::map<std::string, std::string>{
                {"app", "needs base"}, {"worker", "needs base, tools"}}));
  const auto lines = log.lines();
  const auto failures =
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("ERROR");
      });
  EXPECT_EQ(failures, 2);
  // With an image failed, no push command is issued.
  EXPECT_TRUE(r.pushes.empty());
}

// The keys of a map as a set, for checks where the recorded messages don't matter.
std::set<std::string> names_of(const auto& map) {
  std::set<std::string> names;
  for (const auto& [name, value] : map) {
    names.insert(name);
  }
  return names;
}

// kFourImages and one more wave: `last` needs worker.
const std::string kFiveImages = std::string(kFourImages) +
                                "  last:\n"
                                "    file: app/Dockerfile\n"
                                "    context: app\n"
                                "    depends_on: [worker]\n";

// Skips spread like failures: worker is skipped because tools failed, and last because worker was
// skipped. app, whose only dependency base succeeded, still builds.
TEST(PipelineExecutor, WithoutFailFastDependentsOfAFailureAreSkipped) {
  TempDir dir;
  context(dir, "base", true);
  context(dir, "tools", false);
  context(dir, "app", true);
  context(dir, "worker", true);
  Runners runners;
  auto pusher = std::make_shared<FakeRunner>();
  PipelineLog log;
  const auto r = run(dir, kFiveImages, {.fail_fast = false, .push = true},
                     runners, pusher);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
  // worker needs tools and last needs worker: neither is built on whatever
  // older image local storage may hold.
  EXPECT_EQ(r.started, (std::set<std::string>{"base", "tools", "app"}));
  EXPECT_EQ(names_of(r.result->succeeded),
            (std::set<std::string>{"base", "app"}));
  const std::string failure =
      "Dockerfile:2: RUN false: exit code 1; its last lines of output:\n"
      "  false failed";
  EXPECT_EQ(r.result->failed,
            (std::map<std::string, std::string>{{"tools", failure}}));
  EXPECT_EQ(r.result->skipped,
            (std::map<std::string, std::string>{{"worker", "needs tools"},
                                                {"last", "needs worker"}}));
  EXPECT_TRUE(log.has("WARN [worker] Skipped: needs tools"));
  EXPECT_TRUE(log.has("WARN [last] Skipped: needs worker"));
  EXPECT_TRUE(r.pushes.empty());
  // With a failure the push stage is never entered, so even its count goes unlogged.
  EXPECT_FALSE(log.has("INFO Pushing 2 images"));
}

// The factory throws for tools, so that build ends with an exception rather than a failing step.
// It is logged as an internal error and then treated as an ordinary failure, both with fail-fast
// on and with it off.
TEST(PipelineExecutor, APanickedTaskIsAFailureLikeAnyOther) {
  TempDir dir;
  for (const char* name : {"base", "tools", "app", "worker"}) {
    context(dir, name, true);
  }
  for (const bool fail_fast : {true, false}) {
    SCOPED_TRACE(fail_fast ? "fail-fast" : "no fail-fast");
    Runners runners;
    runners.throwing = "tools";
    auto pusher = std::make_shared<FakeRunner>();
    PipelineLog log;
    const auto r = run(dir, kFourImages,
                       {.fail_fast = fail_fast, .push = true}, runners, pusher);
    EXPECT_TRUE(log.has("ERROR Internal error in build of tools: runner exploded"));
    EXPECT_TRUE(r.pushes.empty());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
    // With fail-fast, app's reason is that the run stopped, not that it needs base, because its
    // dependency succeeded.
    if (fail_fast) {
      // No later wave starts: app, which needs only base, is left too.
      EXPECT_EQ(r.started, (std::set<std::string>{"base"}));
      EXPECT_EQ(names_of(r.result->succeeded), (std::set<std::string>{"base"}));
      EXPECT_EQ(names_of(r.result->skipped),
                (std::set<std::string>{"app", "worker"}));
      EXPECT_TRUE(r.result->skipped.at("app").starts_with(
          "not built: the run stopped at the first failure"));
      continue;
    }
    EXPECT_EQ(r.result->failed,
              (std::map<std::string, std::string>{
                  {"tools", "Internal error in build of tools: runner exploded"}}));
    EXPECT_EQ(names_of(r.result->succeeded),
              (std::set<std::string>{"base", "app"}));
    EXPECT_EQ(r.result->skipped,
              (std::map<std::string, std::string>{{"worker", "needs tools"}}));
  }
}

// Unknown and circular dependencies are reported before any runner is made or any line is logged.
// In the cycle case c lies outside the loop and is not named, and an image depending on itself
// forms a one-name cycle.
TEST(PipelineExecutor, DependencyErrorsComeBeforeAnyBuild) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;
  } cases[] = {
      {"unknown dependency",
       "images:\n  app:\n    file: Dockerfile\n    depends_on: [base]\n",
       "Invalid instruction 'pipeline': Image 'app' depends on unknown image "
       "'base'"},
      {"cycle",
       "images:\n  c:\n    file: Dockerfile\n"
       "  a:\n    file: Dockerfile\n    depends_on: [b]\n"
       "  b:\n    file: Dockerfile\n    depends_on: [a]\n",
       "Circular dependency detected in multi-stage build: [\"a\", \"b\"]"},
      {"itself", "images:\n  a:\n    file: Dockerfile\n    depends_on: [a]\n",
       "Circular dependency detected in multi-stage build: [\"a\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Runners runners;
    auto pusher = std::make_shared<FakeRunner>();
    PipelineLog log;
    const auto r = run(dir, c.yaml, {}, runners, pusher);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().display(), c.error);
    EXPECT_TRUE(r.started.empty());
    EXPECT_TRUE(log.lines().empty());
  }
}

// An empty manifest still passes through both stages, logging zero counts for each.
TEST(PipelineExecutor, AnEmptyManifestBuildsNothing) {
  TempDir dir;
  Runners runners;
  auto pusher = std::make_shared<FakeRunner>();
  PipelineLog log;
  const auto r = run(dir, "images: {}\n", {.fail_fast = true, .push = true},
                     runners, pusher);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_TRUE(r.result->succeeded.empty());
  EXPECT_TRUE(r.result->failed.empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO Building 0 images in 0 waves",
                                      "INFO Pushing 0 images"}));
}

// Holds every build at its `from` until the test interrupts, then fails them
// as interrupted commands fail.
class Gate {
 public:
  // Counts this build as waiting and wakes wait_for, then blocks until interrupt. One condition
  // variable serves both sides, so every change notifies all waiters.
  void arrive() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return interrupted_; });
  }
  // Blocks until exactly this many builds are held at the gate.
  void wait_for(int builds) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ == builds; });
  }
  void interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool interrupted_ = false;
};

// A FakeRunner whose from command waits at the gate and then returns an Interrupted error; any
// other command behaves as in FakeRunner. It reads args.front(), so a command must have at least
// one argument.
class GatedRunner : public FakeRunner {
 public:
  explicit GatedRunner(Gate& gate) : gate_(gate) {}
  Result<CommandOutput> execute_checked(
      const BuildahCommand& command) override {
    if (command.args.front() != "from") {
      return FakeRunner::execute_checked(command);
    }
    gate_.arrive();
    return fail(Interrupted{2});
  }

 private:
  Gate& gate_;
};

TEST(PipelineExecutor, AnInterruptEndsEveryBuildAndTheRun) {
  TempDir dir;
  for (const char* name : {"base", "tools", "app", "worker"}) {
    context(dir, name, true);
  }
  Gate gate;
  std::mutex mutex;
  std::set<std::string> started;
  // The factory records starts under its own mutex, since it is called from several build threads.
  auto gated = [&](std::string_view image) {
    std::lock_guard lock(mutex);
    started.insert(std::string(image));
    return std::make_shared<GatedRunner>(gate);
  };
  // Without fail-fast: an interrupt still ends the run.
  PipelineExecutor executor(manifest(kFourImages), dir.path(), gated,
                            std::make_shared<FakeRunner>(),
                            {.fail_fast = false, .push = true});
  std::optional<Result<PipelineResult>> result;
  // The run goes on its own thread because it blocks until the gate opens. result is optional so
  // the test can tell that run returned.
  std::jthread pipeline([&] { result = std::move(executor).run(); });
  gate.wait_for(2);  // both builds of the first wave are running
  gate.interrupt();
  // Joining before reading makes the pipeline thread's write to result visible to the checks
  // below.
  pipeline.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().is<Interrupted>());
  // fail_fast is off, yet wave 1 never started: an interrupt ends the run regardless.
  EXPECT_EQ(started, (std::set<std::string>{"base", "tools"}));
}

// The image's format, no_cache and build_args override the defaults key by key, so B becomes 3
// while A stays. Tags get ${V}, but the unknown ${OTHER} and the build-arg values stay as written.
TEST(MakeImageBuilder, AppliesTheImageOverTheDefaults) {
  TempDir dir;
  dir.write("ctx/Dockerfile", "FROM scratch\n");
  const auto pipeline = manifest(
      "vars:\n  V: \"2\"\n"
      "defaults:\n  format: oci\n  no_cache: true\n"
      "  build_args: {A: \"1\", B: \"2\"}\n"
      "images:\n"
      "  own:\n"
      "    file: deploy/KImagefile.prod\n"
      "    context: ctx\n"
      "    tags: [\"a:${V}\", \"b:${OTHER}\"]\n"
      "    build_args: {B: \"3\", C: \"${V}\"}\n"
      "    format: docker\n"
      "    no_cache: false\n"
      "  inherits:\n"
      "    file: " +
      (dir.path() / "abs/Dockerfile").string() +
      "\n"
      "    context: " +
      (dir.path() / "ctx").string() + "\n");
  auto runner = std::make_shared<FakeRunner>();
  const auto own = make_image_builder(pipeline, "own", dir.path(), runner);
  ASSERT_TRUE(own.has_value()) << own.error().display();
  const auto& s = own->settings();
  // A relative context and file resolve against the base directory passed in. A file named like
  // deploy/KImagefile.prod sets kimagefile and leaves dockerfile empty.
  EXPECT_EQ(s.context, dir.path() / "ctx");
  EXPECT_EQ(s.kimagefile, dir.path() / "deploy/KImagefile.prod");
  EXPECT_EQ(s.dockerfile, std::nullopt);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a:2", "b:${OTHER}"}));
  EXPECT_EQ(s.build_args, (StringMap{{"A", "1"}, {"B", "3"}, {"C", "${V}"}}));
  EXPECT_EQ(s.format, "docker");
  EXPECT_FALSE(s.no_cache);
  EXPECT_FALSE(s.push);

  // Absolute paths are used as given, so the base /elsewhere changes nothing; abs/Dockerfile was
  // never written and the call still succeeds.
  const auto inherits =
      make_image_builder(pipeline, "inherits", fs::path("/elsewhere"), runner);
  ASSERT_TRUE(inherits.has_value()) << inherits.error().display();
  EXPECT_EQ(inherits->settings().context, dir.path() / "ctx");
  EXPECT_EQ(inherits->settings().dockerfile, dir.path() / "abs/Dockerfile");
  EXPECT_EQ(inherits->settings().format, "oci");
  EXPECT_TRUE(inherits->settings().no_cache);
  // Making these builders ran no buildah command.
  EXPECT_TRUE(runner->calls().empty());

  // Under /nowhere the ctx directory does not exist, so the context check fails.
  const auto missing = make_image_builder(pipeline, "own", "/nowhere", runner);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "Failed to read build context at '/nowhere/ctx': Build context "
            "directory not found");
}

// `build -f NAME` sets the file through ImageBuilder::file; a pipeline image
// with `file: NAME` must end up with the same setting.
TEST(MakeImageBuilder, ReadsAFileAsBuildDashFDoes) {
  // In these cases a name selects the KImagefile reader when it contains KImagefile, or when it
  // ends in .yaml or .yml after a stem. Case matters, and a bare .yaml with no stem stays a
  // Dockerfile.
  const TempDir dir;
  dir.write("ctx/Dockerfile", "FROM scratch\n");
  const std::pair<const char*, bool> cases[] = {
      {"prod.KImagefile", true},
      {"deploy/KImagefile.prod", true},
      {"my-KImagefile", true},
      {"app.yaml", true},
      {"a/b.yml", true},
      {"KImagefile", true},
      {"Dockerfile.yaml.bak", false},
      {".yaml", false},
      {"app.YAML", false},
      {"Dockerfile", false},
      {"kimagefile", false},
  };
  auto runner = std::make_shared<FakeRunner>();
  for (const auto& [file, kimagefile] : cases) {
    SCOPED_TRACE(file);
    const auto pipeline = manifest(std::string("images:\n  app:\n    file: ") +
                                   file + "\n    context: ctx\n");
    const auto from_pipeline =
        make_image_builder(pipeline, "app", dir.path(), runner);
    ASSERT_TRUE(from_pipeline.has_value()) << from_pipeline.error().display();
    auto created =
        image_build::ImageBuilder::with_executor(dir.path() / "ctx", runner);
    ASSERT_TRUE(created.has_value());
    // file() consumes the builder. Neither path requires the named file to exist.
    const auto from_build = std::move(*created).file(dir.path() / file);
    EXPECT_EQ(from_pipeline->settings().kimagefile,
              from_build.settings().kimagefile);
    EXPECT_EQ(from_pipeline->settings().dockerfile,
              from_build.settings().dockerfile);
    EXPECT_EQ(from_build.settings().kimagefile.has_value(), kimagefile);
  }
}

}  // namespace
}  // namespace orvane_builder::pipeline
