#include "builder/image_build/build_run.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "builder/file_io.hpp"
#include "builder/image_build/channel.hpp"
#include "builder/image_build/platform.hpp"
#include "builder/image_build/secret_args.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"
#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::image_build {
namespace {

namespace df = dockerfile;
using buildah::CommandOutput;
using orvane_test::FakeRunner;
using orvane_test::inspect_json;

df::Instruction run_shell(std::string command) {
  return {df::RunInstruction{
      df::ShellOrExec::shell(std::move(command)), {}, {}, {}}};
}
df::Instruction run_exec(std::vector<std::string> argv) {
  return {
      df::RunInstruction{df::ShellOrExec::exec(std::move(argv)), {}, {}, {}}};
}
df::Instruction env(StringMap vars) {
  return {df::EnvInstruction{std::move(vars)}};
}
df::Instruction label(StringMap labels) {
  return {df::LabelInstruction{std::move(labels)}};
}
df::Instruction workdir(std::string path) {
  return {df::WorkdirInstruction{std::move(path)}};
}
df::Instruction user(std::string name) {
  return {df::UserInstruction{std::move(name)}};
}
df::Instruction arg(std::string name,
                    std::optional<std::string> value = std::nullopt) {
  return {df::ArgInstruction{std::move(name), std::move(value)}};
}
df::Instruction copy(std::vector<std::string> sources, std::string destination,
                     std::optional<std::string> from = std::nullopt,
                     std::optional<std::string> chown = std::nullopt) {
  df::CopyInstruction c;
  c.sources = std::move(sources);
  c.destination = std::move(destination);
  c.from = std::move(from);
  c.chown = std::move(chown);
  return {std::move(c)};
}

df::Stage stage(std::size_t index, std::optional<std::string> name,
                std::string base, std::vector<df::Instruction> instructions) {
  df::Stage s;
  s.index = index;
  s.name = std::move(name);
  s.base_image = df::ImageRef::parse(base);
  s.instructions = std::move(instructions);
  return s;
}

// Events as short texts; instruction texts are checked separately.
std::string describe(const BuildEvent& event) {
  struct {
    std::string operator()(const StageStarted& e) const {
      return "StageStarted " + std::to_string(e.index) + " " +
             e.name.value_or("-") + " " + e.base_image;
    }
    std::string operator()(const InstructionStarted& e) const {
      return "InstructionStarted " + std::to_string(e.stage) + " " +
             std::to_string(e.index);
    }
    std::string operator()(const Output& e) const {
      return std::string(e.is_stderr ? "Output! " : "Output ") + e.line;
    }
    std::string operator()(const InstructionComplete& e) const {
      return "InstructionComplete " + std::to_string(e.stage) + " " +
             std::to_string(e.index) + (e.cached ? " cached" : "");
    }
    std::string operator()(const StageComplete& e) const {
      return "StageComplete " + std::to_string(e.index);
    }
    std::string operator()(const BuildComplete& e) const {
      return "BuildComplete " + e.image_id;
    }
    std::string operator()(const BuildFailed& e) const {
      return "BuildFailed " + e.error;
    }
  } visitor;
  return std::visit(visitor, event);
}

class BuildRunTest : public ::testing::Test {
 protected:
  BuildRunTest() {
    runner->add_local_image(
        "localhost/busybox",
        inspect_json({"PATH=/bin"}, "", "", {}, "sha256:bb"));
    // The fake keeps no builder state files: the summary's layer count
    // comes from asking buildah about the final image.
    runner->reply_when(std::string(kLayersQuery), CommandOutput{"2\n", "", 0});
    context = std::filesystem::canonical(dir.path()).string();
  }
  static constexpr std::string_view kLayersQuery =
      "--format {{len .OCIv1.RootFS.DiffIDs}}";

  Result<BuildResult> build(df::Dockerfile file, BuildSettings settings = {}) {
    settings.context = dir.path();
    auto [tx, rx] = channel<BuildEvent>();
    Result<BuildResult> result = fail(CacheError{"not run"});
    {
      BuildRun run(
          std::move(settings), runner, std::move(tx),
          [file](const BuildSettings&, const auto&) -> Result<df::Dockerfile> {
            return file;
          });
      if (cache_point_rule) {
        run.set_cache_point_rule(cache_point_rule);
      }
      result = run.run();
    }
    while (auto event = rx.recv()) {
      events.push_back(*event);
    }
    return result;
  }

  // Calls with the random build id, cache keys, the clock and the
  // temporary empty directory replaced by placeholders.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto call : runner->calls()) {
      if (call.find(kLayersQuery) != std::string::npos) {
        continue;  // a question for the summary, not a step
      }
      call = std::regex_replace(call, std::regex("orvane-build-[0-9a-f]{12}-"),
                                "orvane-build-<id>-");
      call = std::regex_replace(call,
                                std::regex("orvane-build-cache:[0-9a-f]{64}"),
                                "orvane-build-cache:<key>");
      call = std::regex_replace(
          call, std::regex("/[^ ]*/orvane-build-empty-[^ ]+"), "<empty>");
      out.push_back(call);
    }
    // The image listing runs beside the bases' inspects and pulls: shown
    // after them, wherever it ran.
    const auto listing =
        std::find(out.begin(), out.end(), "images --json --no-trunc");
    if (listing != out.end()) {
      std::string moved = std::move(*listing);
      out.erase(listing);
      auto after = out.begin();
      while (after != out.end() &&
             (after->starts_with("inspect --type image ") ||
              after->starts_with("pull --quiet --policy="))) {
        ++after;
      }
      out.insert(after, std::move(moved));
    }
    return out;
  }

  // Each call's mode, in the order of the raw calls, less the image listing:
  // it runs on its own thread, so its place among them varies.
  std::vector<std::string> step_modes() const {
    const auto& raw = runner->calls();
    const auto& modes = runner->modes();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < raw.size() && i < modes.size(); ++i) {
      if (raw[i] != "images --json --no-trunc") {
        out.push_back(modes[i]);
      }
    }
    return out;
  }

  std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      out.push_back(describe(event));
    }
    return out;
  }

  orvane_test::TempDir dir;
  std::string context;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::vector<BuildEvent> events;
  CachePointRule cache_point_rule;  // empty: the default
};

constexpr const char* kCacheImage = "id-localhost/orvane-build-cache:<key>";

TEST_F(BuildRunTest, BuildahsReportOfAFailedRunIsNoOutputOfTheStep) {
  // The step's own line of that shape, with output after it, stays.
  runner->reply_when("make ok", CommandOutput{"", "Error: exit status 9\nok\n", 0});
  runner->reply_when(
      "make fail",
      CommandOutput{"working\n",
                    "oops\nsubprocess exited with status 3\n"
                    "subprocess exited with status 3\nError: exit status 3\n",
                    3});
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                              {run_shell("make ok"), run_shell("make fail")}));
  BuildSettings settings;
  settings.no_cache = true;
  const auto result = build(file, settings);

  ASSERT_FALSE(result.has_value());
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (const auto* output = std::get_if<Output>(&event)) {
      lines.push_back(output->line);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Error: exit status 9", "ok",
                                             "working", "oops"}));
}

TEST_F(BuildRunTest, SingleStageRunsEveryStepThenCommitsTagsAndPushes) {
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox",
            {run_shell("echo hi"),
             env({{"A", "1"}}),
             {df::CmdInstruction{df::ShellOrExec::exec({"sh"})}}}));
  runner->reply_when("echo hi", CommandOutput{"hi\n", "careful\n", 0});
  BuildSettings settings;
  settings.tags = {"app:1", "app:latest", "mirror/app:1"};
  settings.format = "docker";
  settings.push = true;

  const auto result = build(file, settings);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->image_id, "id-app:1");
  EXPECT_EQ(result->tags, settings.tags);
  EXPECT_EQ(result->layer_count, 2u);  // as buildah tells
  // The last two steps only change the configuration: one call. The commit
  // removes the container; one call adds the other tags and the name of the
  // cache entry the image also is.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "images --json --no-trunc",
                         // The Docker format from the start: buildah keeps
                         // HEALTHCHECK and ONBUILD without a warning.
                         "from --format docker localhost/busybox",
                         "run ctr-1 -- /bin/sh -c echo hi",
                         "config --env A=1 --cmd [\"sh\"] ctr-1",
                         // No other process has made the entry meanwhile.
                         "inspect --type image "
                         "localhost/orvane-build-cache:<key>",
                         "commit --rm --format docker ctr-1 app:1",
                         "tag id-app:1 app:latest mirror/app:1 "
                         "localhost/orvane-build-cache:<key>",
                         "push --retry 3 --retry-delay 2s app:1",
                         "push --retry 3 --retry-delay 2s app:latest",
                         "push --retry 3 --retry-delay 2s mirror/app:1",
                     }));
  EXPECT_EQ(step_modes()[1], "checked");
  EXPECT_EQ(step_modes()[2], "streaming");
  EXPECT_EQ(event_texts(), (std::vector<std::string>{
                               "StageStarted 0 - localhost/busybox",
                               "InstructionStarted 0 0",
                               "Output hi",
                               "Output! careful",
                               "InstructionComplete 0 0",
                               "InstructionStarted 0 1",
                               "InstructionComplete 0 1",
                               "InstructionStarted 0 2",
                               "InstructionComplete 0 2",
                               "StageComplete 0",
                               "BuildComplete " + result->image_id,
                           }));
  // Steps are shown as Dockerfile text, with the stage's real counts.
  const auto& started = std::get<InstructionStarted>(events[1]);
  EXPECT_EQ(started.instruction, "RUN echo hi");
  EXPECT_EQ(started.instruction_count, 3u);
  EXPECT_EQ(started.stage_count, 1u);
  EXPECT_EQ(std::get<StageStarted>(events[0]).instruction_count, 3u);
}

TEST_F(BuildRunTest, MergedConfigOutputGoesUnderTheStepItNames) {
  df::HealthcheckInstruction check;
  check.value = df::HealthcheckInstruction::None{};
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                              {user("app"), {check}, label({{"l", "1"}})}));
  runner->reply_when(
      "--healthcheck",
      CommandOutput{"", "HEALTHCHECK is not supported for OCI image format\n"
                        "something else\n", 0});
  ASSERT_TRUE(build(file).has_value());
  std::vector<std::string> texts = event_texts();
  texts.resize(9);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "StageStarted 0 - localhost/busybox",
                       "InstructionStarted 0 0",
                       "Output! something else",
                       "InstructionComplete 0 0",
                       "InstructionStarted 0 1",
                       "Output! HEALTHCHECK is not supported for OCI image format",
                       "InstructionComplete 0 1",
                       "InstructionStarted 0 2",
                       "InstructionComplete 0 2",
                   }));
}

// Another process made a cache entry after this build listed the cache:
// its image serves, and this build neither commits nor tags under that
// name (the name would move and leave the other image without one).
TEST_F(BuildRunTest, AnEntryAnotherProcessMadeMeanwhileIsUsedAsItIs) {
  runner->reply_when(
      "inspect --type image localhost/orvane-build-cache:",
      CommandOutput{inspect_json({"PATH=/bin"}, "", "", {}, "sha256:other"),
                    "", 0});
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, "builder", "localhost/busybox", {run_shell("make")}));
  file.stages.push_back(stage(1, std::nullopt, "builder", {}));
  BuildSettings settings;
  settings.tags = {"app:1"};
  const auto result = build(file, settings);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "images --json --no-trunc",
                         "from localhost/busybox",
                         "run ctr-1 -- /bin/sh -c make",
                         "inspect --type image "
                         "localhost/orvane-build-cache:<key>",
                         "rm ctr-1",
                         "from other",
                         "inspect --type image "
                         "localhost/orvane-build-cache:<key>",
                         "commit --rm ctr-2 app:1",
                     }));
}

TEST_F(BuildRunTest, LaterStagesUseEarlierOnesByNameAndIndex) {
  df::Dockerfile file;
  file.stages.push_back(stage(0, "Builder", "localhost/busybox",
                              {env({{"X", "1"}}), run_shell("make")}));
  file.stages.push_back(
      stage(1, std::nullopt, "Builder",
            {label({{"x", "$X"}}), copy({"app", "/abs"}, "/out/", "builder"),
             copy({"lib"}, "/lib/", "0")}));
  const auto result = build(file);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  const std::string image = kCacheImage;
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "images --json --no-trunc",
                         "from localhost/busybox",
                         // The run is told the environment; the image gets
                         // it after.
                         "run --env X=1 ctr-1 -- /bin/sh -c make",
                         "config --env X=1 ctr-1",
                         // Under the entry's lock, once no other process
                         // has made it.
                         "inspect --type image "
                         "localhost/orvane-build-cache:<key>",
                         // Kept: the copies read their owners through it.
                         "commit ctr-1 localhost/orvane-build-cache:<key>",
                         // The stage's configuration carries over: no inspect.
                         "from " + image,
                         "mount ctr-1",  // the stage's files, read in place
                         // Relative sources start at the stage's root.
                         "copy --from " + image + " ctr-2 /app /abs /out/",
                         "mount ctr-2",  // for the owners in the source
                         "copy --from " + image + " ctr-2 /lib /lib/",
                         // Copies to absolute paths read no configuration:
                         // the label waits for them.
                         "config --label x=1 ctr-2",
                         // Untagged, the result takes its entry's name in
                         // the commit: no kill can leave it nameless.
                         "inspect --type image "
                         "localhost/orvane-build-cache:<key>",
                         "commit --rm ctr-2 localhost/orvane-build-cache:<key>",
                         "rm ctr-1",
                     }));
  EXPECT_EQ(result->layer_count, 2u);  // as buildah tells

  // Without the cache the first stage is an intermediate image, removed at
  // the end.
  runner = std::make_shared<FakeRunner>();
  runner->add_local_image("localhost/busybox", inspect_json({"PATH=/bin"}));
  BuildSettings no_cache;
  no_cache.no_cache = true;
  ASSERT_TRUE(build(file, no_cache).has_value());
  const auto all = calls();
  EXPECT_EQ(all[4], "commit ctr-1 orvane-build-<id>-stage-builder");
  EXPECT_EQ(all.back(), "rmi id-orvane-build-<id>-stage-builder");
}

TEST_F(BuildRunTest, OwnersInACopiedImageAreReadThroughAContainerOfItsOwn) {
  orvane_test::TempDir root;  // every container's root, as mount shows it
  runner->reply_when("mount ", CommandOutput{root.path().string() + "\n", "", 0});
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                              {copy({"/bin"}, "/bin/", "other:1"),
                               copy({"/etc"}, "/etc/", "other:1", "0:0")}));
  BuildSettings settings;
  settings.no_cache = true;
  ASSERT_TRUE(build(file, settings).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "from localhost/busybox",
                         "inspect --type image other:1",
                         "copy --from other:1 ctr-1 /bin /bin/",
                         "mount ctr-1",
                         "from --pull=never --quiet other:1",
                         "mount ctr-2",
                         "rm ctr-2",
                         "copy --from other:1 --chown 0:0 ctr-1 /etc /etc/",
                         "commit --rm ctr-1",
                     }));
}

TEST_F(BuildRunTest, AStageThatIsOnlyCopiedFromStaysAWorkingContainer) {
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, "tools", "localhost/busybox", {run_shell("make")}));
  file.stages.push_back(stage(1, std::nullopt, "localhost/busybox",
                              {copy({"bin"}, "/bin/", "tools")}));
  BuildSettings settings;
  settings.no_cache = true;
  ASSERT_TRUE(build(file, settings).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "from localhost/busybox",
                         "run ctr-1 -- /bin/sh -c make",
                         "from localhost/busybox",
                         // Read in place when buildah can mount it.
                         "mount ctr-1",
                         "copy --from ctr-1 ctr-2 /bin /bin/",
                         "mount ctr-2",
                         "commit --rm ctr-2",
                         "rm ctr-1",
                     }));

  // A failure later still removes it.
  runner = std::make_shared<FakeRunner>();
  runner->add_local_image("localhost/busybox", inspect_json({"PATH=/bin"}));
  runner->reply_when("copy", CommandOutput{"", "no such file\n", 1});
  ASSERT_FALSE(build(file, settings).has_value());
  const auto all = calls();
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"rm ctr-2", "rm ctr-1"}));
}

// The other names go on once the commit has printed the image's ID, while
// buildah still removes the container; a failed naming fails the build.
TEST_F(BuildRunTest, TheResultsOtherNamesGoOnOnceTheCommitPrintsItsId) {
  const std::string id(64, 'c');
  runner->reply_when("commit --rm", CommandOutput{id + "\n", "", 0});
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox", {run_shell("make")}));
  BuildSettings settings;
  settings.tags = {"app:1", "app:2"};
  const auto result = build(file, settings);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->image_id, id);
  const auto all = calls();
  const auto commit =
      std::find(all.begin(), all.end(), "commit --rm ctr-1 app:1");
  const auto tag =
      std::find(all.begin(), all.end(),
                "tag " + id + " app:2 localhost/orvane-build-cache:<key>");
  ASSERT_NE(commit, all.end());
  ASSERT_NE(tag, all.end());
  EXPECT_LT(commit, tag);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& c) { return c.starts_with("tag "); }),
            1);

  runner->reply_when("tag " + id, CommandOutput{"", "tag refused\n", 1});
  file.stages[0].instructions = {run_shell("make again")};  // not cached
  runner->clear_calls();
  const auto refused = build(file, settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("tag refused"), std::string::npos)
      << refused.error().display();
  const auto again = calls();
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const auto& c) {
                            return c.starts_with("commit --rm ") &&
                                   c.ends_with(" app:1");
                          }),
            1);  // the commit it named
}

TEST_F(BuildRunTest, TheLastStageIsCommittedOnceUnderItsFinalName) {
  struct Case {
    bool no_cache;
    std::vector<std::string> calls;
  };
  const std::string path =
      "config --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
      "/sbin:/bin ctr-1";
  const Case cases[] = {
      // With the cache it is also the stage's cache entry.
      {false,
       {"images --json --no-trunc", "from scratch", path,
        "inspect --type image localhost/orvane-build-cache:<key>",
        "commit --rm ctr-1 app",
        "tag id-app localhost/orvane-build-cache:<key>"}},
      {true, {"from scratch", path, "commit --rm ctr-1 app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_cache);
    runner = std::make_shared<FakeRunner>();
    df::Dockerfile file;
    file.stages.push_back(stage(0, "app", "scratch", {}));
    BuildSettings settings;
    settings.tags = {"app"};
    settings.no_cache = c.no_cache;
    ASSERT_TRUE(build(file, settings).has_value());
    EXPECT_EQ(calls(), c.calls);
  }
}

// With locks shared by every process on the storage, an entry the listing
// did not show is named without asking buildah for it first, unless a
// process has marked its lock since: then the entry may exist by now.
TEST_F(BuildRunTest, AnEntryIsAskedForOnlyWhenAnotherProcessMayHaveMadeIt) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> calls;  // on a storage no process has marked
  };
  const std::string path =
      "config --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
      "/sbin:/bin ctr-";
  const std::string inspect =
      "inspect --type image localhost/orvane-build-cache:<key>";
  const Case cases[] = {
      // The builder stage is a cache point (built FROM); the tagged result
      // takes the entry's name by a tag.
      {{"app"},
       {"images --json --no-trunc", "from scratch", path + "1",
        "commit --rm ctr-1 localhost/orvane-build-cache:<key>",
        "from id-localhost/orvane-build-cache:<key>",
        "commit --rm ctr-2 app",
        "tag id-app localhost/orvane-build-cache:<key>"}},
      // Untagged, it takes the name in its commit.
      {{},
       {"images --json --no-trunc", "from scratch", path + "1",
        "commit --rm ctr-1 localhost/orvane-build-cache:<key>",
        "from id-localhost/orvane-build-cache:<key>",
        "commit --rm ctr-2 localhost/orvane-build-cache:<key>"}},
  };
  df::Dockerfile file;
  file.stages.push_back(stage(0, "base", "scratch", {}));
  file.stages.push_back(stage(1, std::nullopt, "base", {label({{"a", "1"}})}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags.size());
    const orvane_test::TempDir locks;
    BuildSettings settings;
    settings.tags = c.tags;
    runner = std::make_shared<FakeRunner>();
    runner->set_lock_directory(locks.path());
    ASSERT_TRUE(build(file, settings).has_value());
    auto all = calls();
    std::erase_if(all, [](const std::string& call) {
      return call.starts_with("config --label");
    });
    EXPECT_EQ(all, c.calls);

    // The same build again on a storage whose listing shows none of these
    // entries, as when another process named them after this build listed
    // the images: the marks on their locks make it ask before naming.
    runner = std::make_shared<FakeRunner>();
    runner->set_lock_directory(locks.path());
    ASSERT_TRUE(build(file, settings).has_value());
    all = calls();
    EXPECT_EQ(std::count(all.begin(), all.end(), inspect), 2);
    EXPECT_EQ(all[3], inspect);  // before the builder stage's commit
    const auto named =
        std::find_if(all.begin(), all.end(), [](const std::string& call) {
          return call.starts_with("commit --rm ctr-2 ");
        });
    ASSERT_NE(named, all.end());
    EXPECT_EQ(*(named - 1), inspect);
  }
}

TEST_F(BuildRunTest, TheTargetBuildsOnlyTheStagesItReaches) {
  // second builds FROM first; third stands alone. The stages built are
  // numbered in the events without gaps; each skipped one is logged once.
  struct Case {
    std::optional<std::string> target;
    std::vector<std::string> started;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"0",
       {"StageStarted 0 first scratch"},
       {"second': not needed for target 'first'",
        "third': not needed for target 'first'"}},
      {"+1",
       {"StageStarted 0 first scratch", "StageStarted 1 second first"},
       {"third': not needed for target 'second'"}},
      {"second",
       {"StageStarted 0 first scratch", "StageStarted 1 second first"},
       {"third': not needed for target 'second'"}},
      {"02",
       {"StageStarted 0 third scratch"},
       {"first': not needed for target 'third'",
        "second': not needed for target 'third'"}},
      {std::nullopt,
       {"StageStarted 0 third scratch"},
       {"first': not needed for target 'third'",
        "second': not needed for target 'third'"}},
  };
  std::vector<std::string> skipped;
  log::set_capture(
      [&](std::string_view target, log::Level level, std::string_view message) {
        constexpr std::string_view kSkipping = "Skipping stage '";
        const auto span_end = message.rfind("}: ");
        if (span_end != std::string_view::npos) {
          message.remove_prefix(span_end + 3);
        }
        if (target == log::kBuilder && level == log::Level::info &&
            message.starts_with(kSkipping)) {
          skipped.emplace_back(message.substr(kSkipping.size()));
        }
      });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.value_or("(last)"));
    runner = std::make_shared<FakeRunner>();
    events.clear();
    skipped.clear();
    df::Dockerfile file;
    file.stages.push_back(stage(0, "first", "scratch", {}));
    file.stages.push_back(stage(1, "second", "first", {}));
    file.stages.push_back(stage(2, "third", "scratch", {}));
    BuildSettings settings;
    settings.target = c.target;
    ASSERT_TRUE(build(file, settings).has_value());
    std::vector<std::string> started;
    for (const auto& event : events) {
      if (std::holds_alternative<StageStarted>(event)) {
        started.push_back(describe(event));
      }
    }
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(skipped, c.skipped);
  }
  log::set_capture(nullptr);
}

TEST_F(BuildRunTest, FailsBeforeAnyCommandForAnUnknownTargetOrNoStages) {
  df::Dockerfile file;
  file.stages.push_back(stage(0, "first", "scratch", {}));
  BuildSettings settings;
  settings.target = "prod";
  auto result = build(file, settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Stage 'prod' not found in Dockerfile");

  result = build(df::Dockerfile{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Invalid instruction 'build': No stages to build");
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(events.empty());
}

// A here-document is a file of its own while its step runs: expanded unless
// its delimiter was quoted, copied beside the context's files, and gone
// afterwards, also when the copy fails.
TEST_F(BuildRunTest, HereDocumentsAreFilesOnlyWhileTheirStepRuns) {
  dir.write("ctx.txt", "from the context\n");
  df::CopyInstruction with_docs;
  with_docs.sources = {"ctx.txt"};
  with_docs.destination = "/etc/";
  with_docs.heredocs = {{"app.conf", "name=${NAME}\n", true},
                        {"raw.conf", "name=${NAME}\n", false}};
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                              {arg("NAME", "web"), {with_docs}}));
  std::vector<std::string> sources;
  std::map<std::string, std::string> seen;
  runner->on_call([&](const std::string& call, const buildah::Cancellation*)
                      -> std::optional<Result<CommandOutput>> {
    if (!call.starts_with("copy ") ||
        call.find("heredocs") == std::string::npos) {
      return std::nullopt;
    }
    for (const auto& word : text::split_unicode_whitespace(call)) {
      if (word.find("orvane-build-heredocs-") != std::string::npos) {
        sources.push_back(word);
        seen[std::filesystem::path(word).filename()] =
            read_text_file(word).value_or("<unreadable>");
      }
    }
    return CommandOutput{"", "no space\n", 1};
  });
  BuildSettings settings;
  settings.no_cache = true;
  const auto result = build(file, settings);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"app.conf", "name=web\n"}, {"raw.conf", "name=${NAME}\n"}}));
  ASSERT_EQ(sources.size(), 2u);
  for (const auto& source : sources) {
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::path(source).parent_path().parent_path()));
  }
  // The context's file went in a copy of its own before.
  const auto all = calls();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& call) {
                            return call.starts_with("copy ") &&
                                   call.find("ctx.txt") != std::string::npos;
                          }),
            1);
}

TEST_F(BuildRunTest, AFailingStepReportsItsStderrAndLeavesNothingBehind) {
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, "deps", "localhost/busybox", {run_shell("true")}));
  file.stages.push_back(stage(1, std::nullopt, "deps",
                              {run_shell("false"), run_shell("never")}));
  runner->reply_when("false", CommandOutput{"", "boom\n", 1});
  BuildSettings settings;
  settings.no_cache = true;

  const auto result = build(file, settings);

  ASSERT_FALSE(result.has_value());
  // The instruction, its status and its last lines of output.
  EXPECT_EQ(result.error().display(),
            "RUN false: exit code 1; its last lines of output:\n  boom");
  const auto all = calls();
  EXPECT_EQ(
      std::vector<std::string>(all.end() - 3, all.end()),
      (std::vector<std::string>{"run ctr-2 -- /bin/sh -c false", "rm ctr-2",
                                "rmi id-orvane-build-<id>-stage-deps"}));
  const auto texts = event_texts();
  EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
            (std::vector<std::string>{"InstructionStarted 1 0", "Output! boom",
                                      "BuildFailed boom\n"}));
}

TEST_F(BuildRunTest, OtherFailuresCleanUpWithoutBuildFailed) {
  struct Case {
    const char* name;
    std::function<void(FakeRunner&)> script;
    const char* error;
  };
  const Case cases[] = {
      {"commit fails",
       [](FakeRunner& r) {
         r.reply_when("commit", CommandOutput{"", "disk full", 125});
       },
       "Buildah execution failed: buildah commit --rm ctr-1 "},
      {"step cannot start", [](FakeRunner& r) { r.fail_to_start_when("run"); },
       "IO error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_shared<FakeRunner>();
    events.clear();
    c.script(*runner);
    df::Dockerfile file;
    file.stages.push_back(stage(0, std::nullopt, "scratch", {run_exec({"x"})}));
    const auto result = build(file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display().rfind(c.error, 0), 0u)
        << result.error().display();
    EXPECT_EQ(calls().back(), "rm ctr-1");
    for (const auto& event : events) {
      EXPECT_FALSE(std::holds_alternative<BuildFailed>(event));
    }
  }
}

TEST_F(BuildRunTest, AnInterruptedBuildStillRemovesWhatItMade) {
  struct Case {
    const char* name;
    const char* interrupt_at;
    std::vector<std::string> last_calls;
  };
  const Case cases[] = {
      {"during a step",
       "sleep",
       {"run ctr-2 -- /bin/sh -c sleep 60", "rm ctr-2",
        "rmi id-orvane-build-<id>-stage-deps"}},
      // The commit may have completed: its name is removed too.
      {"during a stage commit",
       "commit",
       {"commit --rm ctr-1 orvane-build-<id>-stage-deps", "rm ctr-1",
        "rmi orvane-build-<id>-stage-deps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_shared<FakeRunner>();
    runner->add_local_image("localhost/busybox", inspect_json({"PATH=/bin"}));
    runner->interrupt_when(c.interrupt_at, 15);
    df::Dockerfile file;
    file.stages.push_back(
        stage(0, "deps", "localhost/busybox", {run_shell("true")}));
    file.stages.push_back(
        stage(1, std::nullopt, "deps", {run_shell("sleep 60")}));

    const auto result = build(file);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Interrupted by signal 15");
    const auto all = calls();
    ASSERT_GE(all.size(), c.last_calls.size());
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), c.last_calls);
    const auto modes = step_modes();
    EXPECT_EQ(std::vector<std::string>(modes.end() - 3, modes.end()),
              (std::vector<std::string>{"interrupted", "execute", "execute"}));
    for (const auto& event : events) {
      EXPECT_FALSE(std::holds_alternative<BuildFailed>(event));
    }
  }
}

// Local first: buildah from is told not to look for a newer image. One not
// here is pulled first and used by its ID (buildah from would run its
// triggers itself), so no second look at the registry, and its ID keys the
// cache. (The local one here has no ID.)
TEST_F(BuildRunTest, BaseImagesComeFromLocalStorageFirst) {
  const struct {
    const char* base;
    std::vector<std::string> calls;
  } cases[] = {
      {"myorg/base:1.2",
       {"inspect --type image myorg/base:1.2", "from --pull=false myorg/base:1.2",
        "commit --rm ctr-1"}},
      {"nginx",
       {"inspect --type image nginx",
        "pull --quiet --policy=missing docker.io/library/nginx:latest",
        "inspect --type image docker.io/library/nginx:latest",
        "images --json --no-trunc", "from id-docker.io/library/nginx:latest",
        "inspect --type image localhost/orvane-build-cache:<key>",
        "commit --rm ctr-1 localhost/orvane-build-cache:<key>"}},
      {"ghcr.io/x/y@sha256:abc",
       {"inspect --type image ghcr.io/x/y@sha256:abc",
        "pull --quiet --policy=missing ghcr.io/x/y@sha256:abc",
        "inspect --type image ghcr.io/x/y@sha256:abc",
        "images --json --no-trunc", "from id-ghcr.io/x/y@sha256:abc",
        "inspect --type image localhost/orvane-build-cache:<key>",
        "commit --rm ctr-1 localhost/orvane-build-cache:<key>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    runner = std::make_shared<FakeRunner>();
    runner->add_local_image("myorg/base:1.2", inspect_json({"PATH=/opt/bin"}));
    df::Dockerfile file;
    file.stages.push_back(stage(0, std::nullopt, c.base, {}));
    ASSERT_TRUE(build(file).has_value());
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(BuildRunTest, AnotherPlatformBuildsOnlyOnALocalBaseOfIt) {
  const Platform host = host_platform();
  const std::string foreign =
      host.arch == "s390x" ? "linux/ppc64le" : "linux/s390x";
  const std::string arch = foreign.substr(6);
  // FROM --platform, and the build's own platform (--platform).
  const struct {
    const char* name;
    std::optional<std::string> from;
    std::optional<std::string> option;
    std::string base;
    std::string created;  // the `buildah from` call, or the error
  } cases[] = {
      {"host, as variables", "$BUILDPLATFORM", std::nullopt, "scratch",
       "from scratch"},
      {"host, as variables", "${TARGETOS}/${TARGETARCH}", std::nullopt,
       "scratch", "from scratch"},
      {"host, spelt out", std::nullopt, host.os + "/" + host.arch, "scratch",
       "from scratch"},
      {"scratch", foreign, std::nullopt, "scratch",
       "from --platform " + foreign + " scratch"},
      {"scratch, build", std::nullopt, foreign, "scratch",
       "from --platform " + foreign + " scratch"},
      {"a local base of it", std::nullopt, foreign, "localhost/other",
       "from --platform " + foreign + " --pull=never localhost/other"},
      {"a local base of the host's", foreign, std::nullopt,
       "localhost/busybox",
       "Invalid instruction 'FROM': no local image 'localhost/busybox' for "
       "platform " + foreign + " (the local one is for " + host.text() +
           "); bases for a platform other than the host's (" + host.text() +
           ") are used only from local storage"},
      {"no local base", std::nullopt, foreign, "localhost/none",
       "Invalid instruction 'FROM': no local image 'localhost/none' for "
       "platform " + foreign + "; bases for a platform other than the "
       "host's (" + host.text() + ") are used only from local storage"},
  };
  const auto image_of = [](const std::string& os, const std::string& cpu) {
    auto json = nlohmann::json::parse(inspect_json({"PATH=/bin"}));
    json["OCIv1"]["os"] = os;
    json["OCIv1"]["architecture"] = cpu;
    return json.dump();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_shared<FakeRunner>();
    runner->add_local_image("localhost/busybox", image_of(host.os, host.arch));
    runner->add_local_image("localhost/other", image_of("linux", arch));
    df::Stage only = stage(0, std::nullopt, c.base,
                           {arg("TARGETARCH"), arg("BUILDARCH"),
                            run_shell("echo $TARGETARCH $BUILDARCH")});
    only.platform = c.from;
    df::Dockerfile file;
    file.stages.push_back(only);
    BuildSettings settings;
    settings.platform = c.option;
    settings.no_cache = true;
    const auto result = build(file, settings);
    if (!c.created.starts_with("from")) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.created);
      for (const auto& call : calls()) {
        EXPECT_FALSE(call.starts_with("from")) << call;
      }
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const auto all = calls();
    EXPECT_NE(std::find(all.begin(), all.end(), c.created), all.end())
        << testing::PrintToString(all);
    // TARGETARCH follows --platform only, as in buildah bud.
    const std::string target = c.option ? c.option->substr(6) : host.arch;
    EXPECT_NE(std::find_if(all.begin(), all.end(),
                           [&](const std::string& call) {
                             return call.find("TARGETARCH=" + target) !=
                                        std::string::npos &&
                                    call.find("BUILDARCH=" + host.arch) !=
                                        std::string::npos;
                           }),
              all.end())
        << testing::PrintToString(all);
  }
}

TEST_F(BuildRunTest, AStageReferenceMustNameAnEarlierStage) {
  df::Dockerfile file;
  df::Stage later = stage(0, std::nullopt, "scratch", {});
  later.base_image = df::ImageRef{df::ImageRef::Stage{"later"}};
  later.line = 3;
  file.stages.push_back(later);
  file.stages.push_back(stage(1, "later", "scratch", {}));
  BuildSettings settings;
  settings.target = "0";
  const auto result = build(file, settings);
  ASSERT_FALSE(result.has_value());
  // Placed at its FROM, as an instruction's error is.
  EXPECT_EQ(result.error().display(),
            "Dockerfile:3: Stage 'later' not found in Dockerfile");
  EXPECT_EQ(event_texts(),
            (std::vector<std::string>{"StageStarted 0 - later"}));
}

TEST_F(BuildRunTest, ExpandsArgumentsAndEnvironmentWhereADockerfileDoes) {
  runner->add_local_image("localhost/busybox:2.0", inspect_json({"PATH=/bin"}));
  df::Dockerfile file;
  file.global_args = {{"BASE", "localhost/busybox"}, {"TAG", "1.0"}};
  file.stages.push_back(stage(
      0, std::nullopt, "${BASE}:${TAG}",
      {arg("TAG"), arg("V", "x"), arg("NONE"),
       env({{"A", "$V-$TAG"}, {"B", "\\$V"}, {"P", "${NONE:-none}:$PATH"}}),
       label({{"l", "${A}"}}), run_shell("echo $A"), env({{"V", "env"}}),
       run_shell("echo $V")}));
  BuildSettings settings;
  settings.build_args = {{"TAG", "2.0"}, {"UNUSED", "u"}};

  ASSERT_TRUE(build(file, settings).has_value());
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "inspect --type image localhost/busybox:2.0",
                "images --json --no-trunc",
                "from localhost/busybox:2.0",
                // Arguments reach RUN as environment, never the image; the
                // command text is the shell's business. The ENV steps reach
                // the runs as options first, as they are: buildah run does
                // not expand them.
                "run --env A=x-2.0 --env B=$V --env P=none:/bin --env TAG=2.0 "
                "--env V=x ctr-1 -- /bin/sh -c echo $A",
                "run --env A=x-2.0 --env B=$V --env P=none:/bin --env V=env "
                "--env TAG=2.0 ctr-1 -- /bin/sh -c echo $V",
                // The literal $ doubled: buildah config --env expands $.
                "config --env A=x-2.0 --env B=$$V --env P=none:/bin "
                "--label l=x-2.0 --env V=env ctr-1",
                "commit --rm ctr-1",
            }));
  // The heading shows the base actually used.
  EXPECT_EQ(std::get<StageStarted>(events[0]).base_image,
            "localhost/busybox:2.0");
}

TEST_F(BuildRunTest, AStageOnANestedImageShowsItsName) {
  const std::string id(64, 'c');
  runner->add_local_image(id, inspect_json({"PATH=/bin"}));
  df::Dockerfile file;
  file.stages.push_back(stage(0, "app", id, {}));
  file.stages[0].shown_base = "orvane-build-dep-app:1700000000";
  ASSERT_TRUE(build(file, {}).has_value());
  // Built on by its ID all the same.
  EXPECT_TRUE(calls().at(1).starts_with("from ") && calls().at(1).ends_with(id))
      << calls().at(1);
  EXPECT_EQ(event_texts().at(0),
            "StageStarted 0 app orvane-build-dep-app:1700000000");
}

TEST_F(BuildRunTest, WorkdirBuildsOnThePreviousOneAndCreatesTheDirectory) {
  runner->add_local_image("localhost/srv", inspect_json({"PATH=/bin"}, "/srv"));
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/srv",
            {workdir("app"), user("app:app"), workdir("../x/"), workdir("/")}));
  ASSERT_TRUE(build(file).has_value());
  // One config call: the last working directory wins, as it would over
  // separate calls; the directories are made after it.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/srv",
                         "images --json --no-trunc",
                         "from localhost/srv",
                         "mount ctr-1",
                         "config --user app:app --workingdir / ctr-1",
                         "copy --quiet ctr-1 <empty> /srv/app",
                         "copy --quiet --chown app:app ctr-1 <empty> /srv/x",
                         "commit --rm ctr-1",
                     }));
  // The empty directory is gone with the build.
  const std::string prefix = "copy --quiet ctr-1 ";
  const auto& raw = runner->calls();
  const auto found = std::find_if(raw.begin(), raw.end(), [&](const auto& c) {
    return c.starts_with(prefix);
  });
  ASSERT_NE(found, raw.end());
  const std::string copy_call = *found;
  const auto empty =
      copy_call.substr(prefix.size(), copy_call.rfind(' ') - prefix.size());
  EXPECT_NE(empty.find("orvane-build-empty-"), std::string::npos) << empty;
  EXPECT_FALSE(std::filesystem::exists(empty)) << empty;
}

TEST_F(BuildRunTest, AVfsContainersFilesAreItsLayersDirectoryWithNoMount) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "copying in-process sets owners, which needs root";
  }
  orvane_test::TempDir graph;
  const std::string layer(64, 'a');
  std::filesystem::create_directories(graph.path() / "vfs/dir" / layer);
  graph.write("vfs-containers/containers.json",
              R"([{"id":"c1","names":["ctr-1"],"layer":")" + layer + R"("}])");
  runner->set_storage(graph.path(), graph.path() / "vfs-containers");
  dir.write("a.txt", "a\n");
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox", {copy({"a.txt"}, "/b.txt")}));
  BuildSettings settings;
  settings.no_cache = true;
  ASSERT_TRUE(build(file, settings).has_value());
  // Neither a mount nor a copy: the file went straight into the layer.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "from localhost/busybox",
                         "commit --rm ctr-1",
                     }));
  EXPECT_TRUE(
      std::filesystem::exists(graph.path() / "vfs/dir" / layer / "b.txt"));
}

// The cache's lookups read the storage's own list of images where it has
// one: no `buildah images` process, and its entries are found.
TEST_F(BuildRunTest, TheStoragesListOfImagesServesTheCacheWithoutAProcess) {
  orvane_test::TempDir graph;
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox", {run_shell("make")}));
  BuildSettings settings;
  settings.tags = {"app"};
  ASSERT_TRUE(build(file, settings).has_value());  // no list: buildah's

  // The list as buildah's storage keeps it, holding what the build made.
  runner->set_storage(graph.path(), graph.path() / "vfs-containers");
  const auto listed = runner->execute(
      buildah::BuildahCommand("images").arg("--json").arg("--no-trunc"));
  ASSERT_TRUE(listed.has_value());
  graph.write("vfs-images/images.json", listed->stdout_text);
  runner->clear_calls();
  ASSERT_TRUE(build(file, settings).has_value());
  const auto all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), "images --json --no-trunc"), 0);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& call) {
                            return call.starts_with("run ");
                          }),
            0);  // the result came from the cache
}

TEST_F(BuildRunTest, ContextSourcesAreAbsoluteAndMayNotEscape) {
  dir.write("a.txt", "a");
  dir.write("sub/b.txt", "b");
  dir.write(".dockerignore", "*.log\n");
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox",
            {copy({"a.txt", "./sub/"}, "dst/"),
             {df::AddInstruction{
                 {"https://x/y.tgz", "a.txt"}, "/d", {}, {}, false, {}, false}},
             copy({"../secret"}, "/")}));
  const auto result = build(file);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Path escape attempt: '../secret' escapes build context");
  const std::string options = "--contextdir " + context + " --ignorefile " +
                              context + "/.dockerignore ";
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "images --json --no-trunc",
                         "from localhost/busybox",
                         "mount ctr-1",
                         "copy " + options + "ctr-1 " + context + "/a.txt " +
                             context + "/sub dst/",
                         "add " + options + "ctr-1 https://x/y.tgz " + context +
                             "/a.txt /d",
                         "rm ctr-1",
                     }));
}

TEST_F(BuildRunTest, ShellFormRunUsesTheStageShell) {
  runner->add_local_image("localhost/bash", inspect_json({"PATH=/bin"}, "", "",
                                                         {"/bin/bash", "-c"}));
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/bash",
            {run_shell("a | b"),
             {df::ShellInstruction{{"/bin/ash", "-eo", "pipefail", "-c"}}},
             run_shell("c | d"),
             run_exec({"e", "f"})}));
  ASSERT_TRUE(build(file).has_value());
  const auto all = calls();
  EXPECT_EQ(all[3], "run ctr-1 -- /bin/bash -c a | b");
  EXPECT_EQ(all[5], "run ctr-1 -- /bin/ash -eo pipefail -c c | d");
  EXPECT_EQ(all[6], "run ctr-1 -- e f");
}

// A private copy bound into a step: its directory, the option with the
// directory left out, and the content of `file` in it during the step.
struct BoundCopy {
  std::string directory;
  std::string option;
  std::string content;
};

// Records the copies each buildah call binds.
void watch_bound_copies(FakeRunner& runner, const std::string& file,
                        std::vector<BoundCopy>& copies) {
  runner.on_call([&copies, file](const std::string& call,
                                 const buildah::Cancellation*)
                     -> std::optional<Result<CommandOutput>> {
    constexpr std::string_view kBind = "--mount=type=bind,source=";
    for (const auto& word : text::split_unicode_whitespace(call)) {
      if (word.starts_with(kBind)) {
        const std::string directory =
            word.substr(kBind.size(), word.find(',', kBind.size()) - kBind.size());
        copies.push_back(
            {directory,
             std::string(kBind) + "<copy>" +
                 word.substr(kBind.size() + directory.size()),
             read_text_file(directory + "/" + file).value_or("<missing>")});
      }
    }
    return std::nullopt;
  });
}

TEST_F(BuildRunTest, ACacheFromAStageIsACopyItsStepsShareUntilTheBuildEnds) {
  orvane_test::TempDir root;  // every container's root, as mount shows it
  root.write("cache/a", "from deps\n");
  runner->reply_when("mount ", CommandOutput{root.path().string() + "\n", "", 0});
  df::RunInstruction cached{df::ShellOrExec::shell("make"), {}, {}, {}};
  cached.mounts = {{df::RunMount::Cache{"/c", std::nullopt,
                                        df::CacheSharing::locked, false,
                                        "deps", "/cache"}}};
  df::Dockerfile file;
  file.stages.push_back(stage(0, "deps", "localhost/busybox", {run_shell("x")}));
  file.stages.push_back(stage(1, std::nullopt, "localhost/busybox",
                              {{cached}, {cached}}));
  std::vector<BoundCopy> copies;
  watch_bound_copies(*runner, "a", copies);
  BuildSettings settings;
  settings.no_cache = true;
  ASSERT_TRUE(build(file, settings).has_value());
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& copy : copies) {
    EXPECT_EQ(copy.option, "--mount=type=bind,source=<copy>,target=/c,rw");
    EXPECT_EQ(copy.content, "from deps\n");
  }
  EXPECT_EQ(copies[0].directory, copies[1].directory);  // one copy for both
  EXPECT_FALSE(std::filesystem::exists(copies[0].directory));
}

TEST_F(BuildRunTest, AWritableBindIsAFreshCopyForEachStep) {
  dir.write("data/in.txt", "in");
  df::RunInstruction writes{df::ShellOrExec::shell("make"), {}, {}, {}};
  writes.mounts = {{df::RunMount::Bind{"/src", "data", std::nullopt, false}}};
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                              {{writes}, {writes}}));
  std::vector<BoundCopy> copies;
  watch_bound_copies(*runner, "in.txt", copies);
  BuildSettings settings;
  settings.no_cache = true;
  ASSERT_TRUE(build(file, settings).has_value());
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& copy : copies) {
    EXPECT_EQ(copy.option, "--mount=type=bind,source=<copy>,target=/src,rw");
    EXPECT_EQ(copy.content, "in");
    EXPECT_FALSE(std::filesystem::exists(copy.directory));
    EXPECT_FALSE(copy.directory.starts_with(context));  // never the context
  }
}

TEST_F(BuildRunTest, RunMountsGetContextSourcesAndAMountedRootForTidying) {
  dir.write("data/in.txt", "in");
  df::RunInstruction with_mounts{df::ShellOrExec::shell("true"), {}, {}, {}};
  with_mounts.mounts = {
      {df::RunMount::Bind{"/ctx", "data", std::nullopt, true}},
      {df::RunMount::Bind{"/m", "/x", "deps", true}},
      {df::RunMount::Cache{"/cache", std::nullopt, df::CacheSharing::locked,
                           false}},
  };
  df::Dockerfile file;
  file.stages.push_back(stage(0, "deps", "scratch", {}));
  file.stages.push_back(
      stage(1, std::nullopt, "localhost/busybox",
            {{with_mounts}, {with_mounts}, run_shell("plain")}));
  ASSERT_TRUE(build(file).has_value());
  const std::string image = kCacheImage;
  const std::string run =
      "run --mount=type=bind,target=/ctx,source=" + context +
      "/data,ro --mount=type=bind,target=/m,source=/x,from=" + image +
      ",ro --mount=type=cache,target=/cache ctr-2 -- /bin/sh -c true";
  const auto all = calls();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 7, all.begin() + 11),
            (std::vector<std::string>{"mount ctr-2", run, run,
                                      "run ctr-2 -- /bin/sh -c plain"}));
}

TEST(SecretArgs, NamesThatLookLikeSecrets) {
  for (const char* name : {"API_TOKEN", "password", "DbSecret", "SSH_KEY",
                           "github_token_2", "MY_PASS", "AWS_CREDENTIALS"}) {
    EXPECT_TRUE(is_secret_arg_name(name)) << name;
  }
  for (const char* name : {"VERSION", "USER", "TOKE", "CRED"}) {
    EXPECT_FALSE(is_secret_arg_name(name)) << name;
  }
}

TEST(SecretArgs, ShortValuesAreNotMaskedButWarnedAbout) {
  std::vector<std::string> warnings;
  log::set_capture([&](std::string_view, log::Level level, std::string_view m) {
    if (level == log::Level::warn) {
      warnings.emplace_back(m);
    }
  });
  StringMap args;
  args.set("API_TOKEN", "e");  // masking it would garble every "e"
  args.set("DB_PASS", "s3cr");
  args.set("EMPTY_SECRET", "");
  args.set("VERSION", "1.2");
  EXPECT_EQ(secret_arg_values(args), std::vector<std::string>{"s3cr"});
  log::set_capture(nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("API_TOKEN"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("\"e\""), std::string::npos) << warnings[0];
}

// A secret-looking build argument reaches the step on its standard input,
// never in an argument, and is masked in every command the build logs and
// in the failure it reports. Other build arguments stay --env options.
TEST_F(BuildRunTest, SecretBuildArgumentsAreMaskedInLogsAndErrors) {
  std::vector<std::string> messages;
  log::set_capture([&](std::string_view, log::Level, std::string_view m) {
    messages.emplace_back(m);
  });
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox",
            {arg("API_TOKEN"), arg("VERSION"),
             run_shell("login $API_TOKEN && false")}));
  runner->reply_when("login",
                     CommandOutput{"", "denied: it's hunter2\n", 1});
  BuildSettings settings;
  settings.build_args.set("API_TOKEN", "it's hunter2");
  settings.build_args.set("VERSION", "1.2");
  // A proxy needs no ARG; one with a password comes the same way.
  settings.build_args.set("HTTPS_PROXY", "http://u:hunter2@proxy:3128");
  const auto result = build(file, settings);
  log::set_capture(nullptr);

  ASSERT_FALSE(result.has_value());
  const std::string error = result.error().display();
  EXPECT_EQ(error,
            "RUN login $API_TOKEN && false: exit code 1; its last lines of "
            "output:\n  denied: ****");
  EXPECT_EQ(runner->inputs(),
            std::vector<std::string>{
                "export API_TOKEN='it'\\''s hunter2'\n"
                "export HTTPS_PROXY='http://u:hunter2@proxy:3128'\n"});
  for (const auto& call : runner->calls()) {
    EXPECT_EQ(call.find("hunter2"), std::string::npos) << call;
  }
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
  for (const auto& message : messages) {
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  }
}

// A secret reaches its RUN as a read-only bind mount of a file that is gone
// after the step, also when the step fails. A required
// secret that was not given fails before the step runs, naming the id.
TEST_F(BuildRunTest, SecretMountsAreBoundForTheStepOnly) {
  df::RunInstruction with_secret{df::ShellOrExec::shell("use-secret"),
                                 {}, {}, {}};
  with_secret.mounts = {{df::RunMount::Secret{"", "npm-credentials", true}}};
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox", {{with_secret}}));

  const auto missing = build(file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find(
                "secret 'npm-credentials' is required"),
            std::string::npos)
      << missing.error().display();
  for (const auto& call : runner->calls()) {
    EXPECT_FALSE(call.starts_with("run ")) << call;
  }

  runner->clear_calls();
  runner->reply_when("use-secret", CommandOutput{"", "bad v4lue-123\n", 1});
  BuildSettings settings;
  settings.secrets["npm-credentials"] = "v4lue-123";
  const auto failed = build(file, settings);
  ASSERT_FALSE(failed.has_value());
  std::string run_call;
  for (const auto& call : runner->calls()) {
    if (call.starts_with("run ")) {
      run_call = call;
    }
  }
  const std::regex bind(
      "run --mount=type=bind,src=(/[^,]+/0),dst=/run/secrets/"
      "npm-credentials,ro .*");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(run_call, match, bind)) << run_call;
  EXPECT_FALSE(std::filesystem::exists(match[1].str()));
}

TEST_F(BuildRunTest, BindSourcesMayNotEscapeTheContext) {
  df::RunInstruction escaping{df::ShellOrExec::shell("true"), {}, {}, {}};
  escaping.mounts = {{df::RunMount::Bind{"/m", "../etc", std::nullopt, false}}};
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "scratch", {{escaping}}));
  const auto result = build(file);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Path escape attempt: '../etc' escapes build context");
}

TEST_F(BuildRunTest, ALaterStageKeepsTheShellOnlyInTheDockerFormat) {
  struct Case {
    std::optional<std::string> format;
    const char* run;
  };
  const Case cases[] = {
      {std::nullopt, "run ctr-2 -- /bin/sh -c x"},
      {"oci", "run ctr-2 -- /bin/sh -c x"},
      {"docker", "run ctr-2 -- /bin/bash -c x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.value_or("(none)"));
    runner = std::make_shared<FakeRunner>();
    df::Dockerfile file;
    file.stages.push_back(stage(0, "base", "scratch",
                                {{df::ShellInstruction{{"/bin/bash", "-c"}}}}));
    file.stages.push_back(stage(1, std::nullopt, "base", {run_shell("x")}));
    BuildSettings settings;
    settings.format = c.format;
    ASSERT_TRUE(build(file, settings).has_value());
    const auto all = calls();
    EXPECT_NE(std::find(all.begin(), all.end(), c.run), all.end());
  }
}

TEST_F(BuildRunTest, ADroppedReceiverDoesNotChangeTheBuild) {
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "scratch", {run_exec({"x"})}));
  auto [tx, rx] = channel<BuildEvent>();
  { auto gone = std::move(rx); }
  BuildSettings settings;
  settings.context = dir.path();
  BuildRun run(settings, runner, std::move(tx),
               [file](const BuildSettings&,
                      const auto&) -> Result<df::Dockerfile> { return file; });
  const auto result = run.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->layer_count, 2u);  // as buildah tells
}

// The layer cache.

// For each InstructionComplete: "stage.index" and whether it was cached.
std::vector<std::string> completions(const std::vector<BuildEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (const auto* done = std::get_if<InstructionComplete>(&event)) {
      out.push_back(std::to_string(done->stage) + "." +
                    std::to_string(done->index) +
                    (done->cached ? " cached" : " built"));
    }
  }
  return out;
}

std::size_t count_calls(const std::vector<std::string>& calls,
                        std::string_view subcommand) {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.rfind(std::string(subcommand) + " ", 0) == 0;
      }));
}

TEST_F(BuildRunTest, ARebuildWithNothingChangedComesWholeFromTheCache) {
  dir.write("src/main.c", "int main;");
  df::Dockerfile file;
  file.stages.push_back(stage(0, "builder", "localhost/busybox",
                              {copy({"src"}, "/src"), run_shell("make")}));
  file.stages.push_back(
      stage(1, std::nullopt, "localhost/busybox",
            {copy({"/src/main.c"}, "/app", "builder"),
             run_shell("check"),
             {df::CmdInstruction{df::ShellOrExec::exec({"/app"})}}}));
  BuildSettings settings;
  settings.tags = {"app:1", "app:2"};
  const auto cold = build(file, settings);
  ASSERT_TRUE(cold.has_value()) << cold.error().display();

  runner->clear_calls();
  events.clear();
  const auto warm = build(file, settings);
  ASSERT_TRUE(warm.has_value()) << warm.error().display();
  EXPECT_EQ(warm->image_id, cold->image_id);
  EXPECT_EQ(warm->layer_count, cold->layer_count);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "images --json --no-trunc",
                         "tag id-app:1 app:1 app:2",
                     }));
  EXPECT_EQ(event_texts(),
            (std::vector<std::string>{
                "StageStarted 0 builder localhost/busybox",
                "InstructionStarted 0 0", "InstructionComplete 0 0 cached",
                "InstructionStarted 0 1", "InstructionComplete 0 1 cached",
                "StageComplete 0", "StageStarted 1 - localhost/busybox",
                "InstructionStarted 1 0", "InstructionComplete 1 0 cached",
                "InstructionStarted 1 1", "InstructionComplete 1 1 cached",
                "InstructionStarted 1 2", "InstructionComplete 1 2 cached",
                "StageComplete 1", "BuildComplete " + cold->image_id}));
}

// Stages a and b are only copied from; c copies from a; the last stage
// copies from b, then from c.
df::Dockerfile copied_stages() {
  df::Dockerfile file;
  file.stages.push_back(stage(0, "a", "localhost/busybox",
                              {copy({"a.txt"}, "/a"), run_shell("make-a")}));
  file.stages.push_back(stage(1, "b", "localhost/busybox",
                              {copy({"b.txt"}, "/b"), run_shell("make-b")}));
  file.stages.push_back(stage(2, "c", "localhost/busybox",
                              {copy({"/a"}, "/a", "a"), run_shell("pack")}));
  file.stages.push_back(stage(
      3, std::nullopt, "localhost/busybox",
      {copy({"/b"}, "/b", "b"), copy({"/a"}, "/a", "c"), run_shell("check")}));
  return file;
}

// The shell commands of the RUN steps among `calls`.
std::vector<std::string> runs(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    if (call.starts_with("run ")) {
      out.push_back(call.substr(call.rfind(' ') + 1));
    }
  }
  return out;
}

TEST_F(BuildRunTest, StagesOnlyCopiedFromAreKeyedByTheirStepsNotCommitted) {
  dir.write("a.txt", "a");
  dir.write("b.txt", "b");
  const auto file = copied_stages();
  const auto cold = build(file);
  ASSERT_TRUE(cold.has_value()) << cold.error().display();
  // Only the last stage is committed; a, b and c stay containers that the
  // copies read, removed at the end.
  EXPECT_EQ(count_calls(calls(), "commit"), 1u);
  EXPECT_EQ(count_calls(calls(), "rm"), 3u);

  // Unchanged: the last stage's entry covers every stage it reads, so no
  // stage runs, and every step shows as cached.
  runner->clear_calls();
  events.clear();
  const auto warm = build(file);
  ASSERT_TRUE(warm.has_value()) << warm.error().display();
  EXPECT_EQ(warm->image_id, cold->image_id);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "images --json --no-trunc",
                     }));
  EXPECT_EQ(
      completions(events),
      (std::vector<std::string>{"0.0 cached", "0.1 cached", "1.0 cached",
                                "1.1 cached", "2.0 cached", "2.1 cached",
                                "3.0 cached", "3.1 cached", "3.2 cached"}));

  // A file only a reads changes the keys of c, which copies from a, and of
  // the last stage, which copies from c: neither may come from the cache.
  dir.write("a.txt", "A");
  runner->clear_calls();
  const auto changed = build(file);
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_NE(changed->image_id, cold->image_id);
  EXPECT_EQ(runs(calls()),
            (std::vector<std::string>{"make-a", "make-b", "pack", "check"}));
  runner->clear_calls();
  ASSERT_TRUE(build(file).has_value());
  EXPECT_EQ(count_calls(calls(), "from"), 0u);
}

TEST_F(BuildRunTest, AStageBuiltFromAnotherIsCoveredByTheCacheToo) {
  // dev builds FROM base and is only copied from: it is not committed, and
  // an unchanged rebuild builds neither it nor base.
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, "base", "localhost/busybox", {run_shell("make-base")}));
  file.stages.push_back(stage(1, "dev", "base", {run_shell("make-dev")}));
  file.stages.push_back(stage(2, std::nullopt, "localhost/busybox",
                              {copy({"/out"}, "/out", "dev")}));
  ASSERT_TRUE(build(file).has_value());
  EXPECT_EQ(count_calls(calls(), "commit"), 2u);  // base and the last stage

  runner->clear_calls();
  events.clear();
  ASSERT_TRUE(build(file).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "images --json --no-trunc",
                     }));
  EXPECT_EQ(
      completions(events),
      (std::vector<std::string>{"0.0 cached", "1.0 cached", "2.0 cached"}));
}

TEST_F(BuildRunTest, AStageResumedFromTheCacheBuildsOnlyWhatItsLaterStepsRead) {
  dir.write("a.txt", "a");
  dir.write("b.txt", "b");
  // Cache points only in the last stage, whose first step copies /b.
  bool last_stage = false;
  runner->on_call([&](const std::string& call,
                      const auto*) -> std::optional<Result<CommandOutput>> {
    if (call.starts_with("copy ") && call.ends_with(" /b /b")) {
      last_stage = true;
    }
    return std::nullopt;
  });
  cache_point_rule = [&](auto, auto) { return last_stage; };
  const auto file = copied_stages();
  ASSERT_TRUE(build(file).has_value());

  // The last stage resumes after its copy from b, so b is not built (it
  // has no entry of its own), while a, c and the rest of the last stage are.
  dir.write("a.txt", "A");
  last_stage = false;
  runner->clear_calls();
  events.clear();
  const auto rebuilt = build(file);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
  EXPECT_EQ(runs(calls()),
            (std::vector<std::string>{"make-a", "pack", "check"}));
  EXPECT_EQ(count_calls(calls(), "from"), 3u);  // a, c, the last stage
  EXPECT_EQ(completions(events),
            (std::vector<std::string>{"0.0 built", "0.1 built", "1.0 cached",
                                      "1.1 cached", "2.0 built", "2.1 built",
                                      "3.0 cached", "3.1 built", "3.2 built"}));
}

TEST_F(BuildRunTest, AChangeRebuildsItsStepAndEverythingAfter) {
  struct Case {
    const char* name;
    std::function<void(const orvane_test::TempDir&, FakeRunner&,
                       BuildSettings&)>
        change;
    int first_built;  // -1: nothing is built again
  };
  const auto write = [](const char* path, const char* content) {
    return [=](const orvane_test::TempDir& d, FakeRunner&, BuildSettings&) {
      d.write(path, content);
    };
  };
  const Case cases[] = {
      {"nothing", [](const auto&, auto&, auto&) {}, -1},
      {"a source file", write("src/a.txt", "A"), 0},
      {"a new source file", write("src/new.txt", ""), 0},
      {"a source file's mode",
       [](const orvane_test::TempDir& d, FakeRunner&, BuildSettings&) {
         std::filesystem::permissions(d.path() / "src/a.txt",
                                      std::filesystem::perms::owner_exec,
                                      std::filesystem::perm_options::add);
       },
       0},
      {"only the time of a source file",
       [](const orvane_test::TempDir& d, FakeRunner&, BuildSettings&) {
         std::filesystem::last_write_time(
             d.path() / "src/a.txt",
             std::filesystem::file_time_type::clock::now() +
                 std::chrono::hours(1));
       },
       -1},
      {"an ignored file", write("src/debug.log", "more"), -1},
      {"the ignore file", write(".dockerignore", "src/*.log\n*.tmp\n"), 0},
      {"the build argument",
       [](const auto&, auto&, BuildSettings& s) { s.build_args.set("V", "2"); },
       2},
      {"an undeclared build argument",
       [](const auto&, auto&, BuildSettings& s) {
         s.build_args.set("OTHER", "1");
       },
       -1},
      {"a later file", write("b.txt", "B"), 3},
      {"the base image",
       [](const auto&, FakeRunner& r, auto&) {
         r.add_local_image(
             "localhost/busybox",
             inspect_json({"PATH=/bin"}, "", "", {}, "sha256:new"));
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_shared<FakeRunner>();
    runner->add_local_image(
        "localhost/busybox",
        inspect_json({"PATH=/bin"}, "", "", {}, "sha256:bb"));
    cache_point_rule = [](auto, auto) { return true; };  // after every step
    dir.write("src/a.txt", "a");
    std::filesystem::permissions(dir.path() / "src/a.txt",
                                 std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::remove);
    std::filesystem::remove(dir.path() / "src/new.txt");
    dir.write("src/debug.log", "log");
    dir.write(".dockerignore", "src/*.log\n");
    dir.write("b.txt", "b");
    df::Dockerfile file;
    file.stages.push_back(
        stage(0, std::nullopt, "localhost/busybox",
              {copy({"src/"}, "/src"), arg("V"), run_shell("build $V"),
               copy({"b.txt"}, "/b"), run_shell("final")}));
    BuildSettings settings;
    settings.build_args.set("V", "1");
    ASSERT_TRUE(build(file, settings).has_value());

    c.change(dir, *runner, settings);
    events.clear();
    runner->clear_calls();
    ASSERT_TRUE(build(file, settings).has_value());
    const auto done = completions(events);
    ASSERT_EQ(done.size(), 5u);
    for (int j = 0; j < 5; ++j) {
      const bool built = c.first_built >= 0 && j >= c.first_built;
      EXPECT_EQ(done[static_cast<std::size_t>(j)],
                "0." + std::to_string(j) + (built ? " built" : " cached"));
    }
    // Resumed from the cache point before the first change.
    if (c.first_built > 0) {
      EXPECT_EQ(count_calls(calls(), "from"), 1u);
      EXPECT_EQ(calls()[2], std::string("from ") + kCacheImage);
    }
  }
}

// buildah run would mount the configured volumes, and fails where a path
// runs through a link: VOLUME reaches the container's configuration only for
// its commits, and a RUN's writes under a volume are undone by the build.
TEST_F(BuildRunTest, VolumesReachTheContainerOnlyForItsCommits) {
  orvane_test::TempDir root;  // the working container's files
  std::filesystem::create_directory(root.path() / "real");
  std::filesystem::create_symlink("/real", root.path() / "link");
  runner->reply_when("mount ctr-",
                     CommandOutput{root.path().string() + "\n", "", 0});
  cache_point_rule = [](auto, auto) { return true; };  // after every step
  df::Dockerfile file;
  file.stages.push_back(stage(
      0, std::nullopt, "localhost/busybox",
      {{df::VolumeInstruction{{"/link/data", "/v"}}}, arg("V"),
       run_shell("use $V"), env({{"A", "1"}})}));
  BuildSettings settings;
  settings.build_args.set("V", "1");
  settings.tags = {"app"};
  ASSERT_TRUE(build(file, settings).has_value());
  const auto volume_calls = [&] {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
      if (call.starts_with("run ") || call.starts_with("commit ") ||
          call.find("--volume") != std::string::npos) {
        out.push_back(call);
      }
    }
    return out;
  };
  const std::vector<std::string> cache_point{
      "config --volume /link/data --volume /v ctr-1",
      "commit ctr-1 localhost/orvane-build-cache:<key>",
      "config --volume /link/data- --volume /v- ctr-1",
  };
  // VOLUME and ARG go as one step; the RUN has no volumes configured. Its
  // root, mounted, has no account files: root's IDs.
  std::vector<std::string> expected = cache_point;
  expected.push_back("run --env V=1 --user 0:0 ctr-1 -- /bin/sh -c use $V");
  expected.insert(expected.end(), cache_point.begin(), cache_point.end());
  expected.push_back("config --volume /link/data --volume /v ctr-1");
  expected.push_back("commit --rm ctr-1 app");
  EXPECT_EQ(volume_calls(), expected);
  // The step had the volumes, made where the link leads, to write in.
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "real/data"));

  // Resumed from the image of a cache point, which has them configured.
  settings.build_args.set("V", "2");
  runner->clear_calls();
  ASSERT_TRUE(build(file, settings).has_value());
  const auto resumed = volume_calls();
  ASSERT_GE(resumed.size(), 2u);
  EXPECT_EQ(resumed[0], "config --volume /link/data- --volume /v- ctr-2");
  EXPECT_EQ(resumed[1], "run --env V=2 --user 0:0 ctr-2 -- /bin/sh -c use $V");
}

// Without a mounted root (rootless) the build cannot undo a RUN's writes:
// buildah's own volumes drop them, configured for that step only.
TEST_F(BuildRunTest, WithoutARootTheVolumesAreBuildahsForEachRun) {
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                              {{df::VolumeInstruction{{"/v"}}},
                               run_shell("use")}));
  BuildSettings settings;
  settings.no_cache = true;
  settings.tags = {"app"};
  ASSERT_TRUE(build(file, settings).has_value());
  const auto all = calls();
  const auto run = std::find(all.begin(), all.end(), "run ctr-1 -- /bin/sh -c use");
  ASSERT_NE(run, all.end());
  ASSERT_TRUE(run != all.begin() && run + 1 != all.end());
  EXPECT_EQ(*(run - 1), "config --volume /v ctr-1");
  EXPECT_EQ(*(run + 1), "config --volume /v- ctr-1");
  EXPECT_EQ(all.end()[-2], "config --volume /v ctr-1");
  EXPECT_EQ(all.back(), "commit --rm ctr-1 app");
}

TEST_F(BuildRunTest, NoCacheBuildsEverythingAndLeavesTheCacheAlone) {
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, "base", "localhost/busybox", {run_shell("make")}));
  file.stages.push_back(stage(1, std::nullopt, "base", {run_shell("test")}));
  ASSERT_TRUE(build(file).has_value());
  const auto entries = runner->image_names();

  runner->clear_calls();
  events.clear();
  BuildSettings settings;
  settings.no_cache = true;
  settings.tags = {"app"};
  ASSERT_TRUE(build(file, settings).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "from localhost/busybox",
                         "run ctr-3 -- /bin/sh -c make",
                         "commit --rm ctr-3 orvane-build-<id>-stage-base",
                         "from id-orvane-build-<id>-stage-base",
                         "run ctr-4 -- /bin/sh -c test",
                         "commit --rm ctr-4 app",
                         "rmi id-orvane-build-<id>-stage-base",
                     }));
  EXPECT_EQ(completions(events),
            (std::vector<std::string>{"0.0 built", "1.0 built"}));
  auto expected = entries;
  expected.push_back("app");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(runner->image_names(), expected);
}

TEST_F(BuildRunTest, StepsThatReadWhatNoKeyCapturesRunEveryTime) {
  const df::Instruction opaque_steps[] = {
      // Not in local storage: it would be pulled.
      copy({"/etc/os-release"}, "/os", "docker.io/library/debian:12"),
      // Could name a working container.
      copy({"/etc/os-release"}, "/os", "debian"),
      {df::AddInstruction{
          {"https://example.invalid/a.tgz"}, "/a", {}, {}, false, {}, false}},
  };
  for (const auto& opaque : opaque_steps) {
    SCOPED_TRACE(opaque.debug_text());
    runner = std::make_shared<FakeRunner>();
    runner->add_local_image(
        "localhost/busybox",
        inspect_json({"PATH=/bin"}, "", "", {}, "sha256:bb"));
    cache_point_rule = [](auto, auto) { return true; };
    df::Dockerfile file;
    file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                                {run_shell("a"), opaque, run_shell("b")}));
    ASSERT_TRUE(build(file).has_value());
    events.clear();
    ASSERT_TRUE(build(file).has_value());
    EXPECT_EQ(
        completions(events),
        (std::vector<std::string>{"0.0 cached", "0.1 built", "0.2 built"}));
  }
}

TEST_F(BuildRunTest, AFailedBuildKeepsItsCacheEntriesAndRemovesItsContainers) {
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, "deps", "localhost/busybox", {run_shell("true")}));
  file.stages.push_back(stage(1, std::nullopt, "deps", {run_shell("false")}));
  runner->reply_when("false", CommandOutput{"", "boom\n", 1});
  ASSERT_FALSE(build(file).has_value());
  const auto all = calls();
  EXPECT_EQ(
      std::vector<std::string>(all.end() - 2, all.end()),
      (std::vector<std::string>{"run ctr-2 -- /bin/sh -c false", "rm ctr-2"}));
  ASSERT_EQ(runner->image_names().size(), 1u);
  EXPECT_EQ(runner->image_names()[0].rfind("localhost/orvane-build-cache:", 0),
            0u);
}

TEST_F(BuildRunTest, AFailingMergedConfigIsRetriedOneStepAtATime) {
  df::Dockerfile file;
  file.stages.push_back(stage(
      0, std::nullopt, "localhost/busybox",
      {run_shell("x"), env({{"A", "1"}}), label({{"x", "bad"}}), user("u")}));
  runner->reply_when("x=bad", CommandOutput{"", "refused\n", 125});
  const auto result = build(file);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Buildah execution failed: buildah config --label x=bad ctr-1 "
            "(exit code 125): refused\n");
  const auto all = calls();
  EXPECT_EQ(
      std::vector<std::string>(all.begin() + 4, all.end()),
      (std::vector<std::string>{"config --env A=1 --label x=bad --user u ctr-1",
                                "config --env A=1 ctr-1",
                                "config --label x=bad ctr-1", "rm ctr-1"}));
  EXPECT_EQ(event_texts(),
            (std::vector<std::string>{
                "StageStarted 0 - localhost/busybox", "InstructionStarted 0 0",
                "InstructionComplete 0 0", "InstructionStarted 0 1",
                "InstructionComplete 0 1", "InstructionStarted 0 2",
                "Output! refused", "BuildFailed refused\n"}));
}

// A copy to a relative path, or once the working directory is to change,
// reads the container's configuration: the call is made before it.
TEST_F(BuildRunTest, ConfigurationWaitsOnlyForStepsThatDoNotReadIt) {
  dir.write("a.txt", "a");
  struct Case {
    const char* name;
    df::Instruction setting;
    const char* destination;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"to an absolute path",
       env({{"A", "1"}}),
       "/abs/",
       {"run --env A=1 ctr-1 -- /bin/sh -c x", "config --env A=1 ctr-1"}},
      {"to a relative path",
       env({{"A", "1"}}),
       "rel/",
       {"config --env A=1 ctr-1", "run ctr-1 -- /bin/sh -c x"}},
      {"after a new working directory",
       workdir("/w"),
       "/abs/",
       {"config --workingdir /w ctr-1", "run ctr-1 -- /bin/sh -c x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_shared<FakeRunner>();
    runner->add_local_image("localhost/busybox", inspect_json({"PATH=/bin"}));
    df::Dockerfile file;
    file.stages.push_back(
        stage(0, std::nullopt, "localhost/busybox",
              {c.setting, copy({"a.txt"}, c.destination), run_shell("x")}));
    ASSERT_TRUE(build(file).has_value());
    std::vector<std::string> seen;
    for (const auto& call : calls()) {
      if (call.starts_with("config ") || call.starts_with("run ")) {
        seen.push_back(call);
      }
    }
    EXPECT_EQ(seen, c.expected);
  }
}

// Before a RUN the call waits until after it, the run told its settings.
// Should buildah refuse it then, the error names the first of its steps.
TEST_F(BuildRunTest, AConfigCallLeftUntilAfterARunFailsAtItsFirstStep) {
  df::Instruction first = env({{"A", "1"}});
  first.line = 2;
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox",
            {first, label({{"x", "bad"}}), user("u"), run_shell("x")}));
  runner->reply_when("x=bad", CommandOutput{"", "refused\n", 125});
  const auto result = build(file);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Dockerfile:2: Buildah execution failed: buildah config --env A=1 "
            "--label x=bad --user u ctr-1 (exit code 125): refused\n");
  const auto all = calls();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
            (std::vector<std::string>{
                "run --env A=1 --user u ctr-1 -- /bin/sh -c x",
                "config --env A=1 --label x=bad --user u ctr-1", "rm ctr-1"}));
}

TEST_F(BuildRunTest, TheCacheKeepsPlatformsApart) {
  const std::string foreign =
      host_platform().arch == "s390x" ? "linux/ppc64le" : "linux/s390x";
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "scratch", {label({{"a", "b"}})}));
  BuildSettings settings;
  ASSERT_TRUE(build(file, settings).has_value());
  // The same scratch for another platform is another image.
  settings.platform = foreign;
  events.clear();
  ASSERT_TRUE(build(file, settings).has_value());
  EXPECT_EQ(completions(events), (std::vector<std::string>{"0.0 built"}));
  events.clear();
  ASSERT_TRUE(build(file, settings).has_value());
  EXPECT_EQ(completions(events), (std::vector<std::string>{"0.0 cached"}));
}

TEST_F(BuildRunTest, NeverResumesAfterAnOnbuildTheImageKeeps) {
  // `buildah from` would run the trigger in the middle of the stage.
  struct Case {
    std::optional<std::string> format;
    std::vector<std::string> completions;
  };
  const Case cases[] = {
      {"docker", {"0.0 cached", "0.1 built", "0.2 built"}},
      {"oci", {"0.0 cached", "0.1 cached", "0.2 built"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.value_or("-"));
    runner = std::make_shared<FakeRunner>();
    runner->add_local_image(
        "localhost/busybox",
        inspect_json({"PATH=/bin"}, "", "", {}, "sha256:bb"));
    cache_point_rule = [](auto, auto) { return true; };
    const df::Instruction onbuild{df::OnbuildInstruction{
        std::make_shared<df::Instruction>(run_shell("hook"))}};
    df::Dockerfile file;
    file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                                {run_shell("a"), onbuild, run_shell("b")}));
    BuildSettings settings;
    settings.format = c.format;
    ASSERT_TRUE(build(file, settings).has_value());
    file.stages[0].instructions[2] = run_shell("c");
    events.clear();
    ASSERT_TRUE(build(file, settings).has_value());
    EXPECT_EQ(completions(events), c.completions);
  }
}

TEST_F(BuildRunTest, TheContainerIsTheLastLineFromPrints) {
  runner->reply_when("from localhost/busybox",
                     CommandOutput{"triggered\nctr-9\n", "", 0});
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox", {run_shell("x")}));
  ASSERT_TRUE(build(file).has_value());
  EXPECT_EQ(calls()[3], "run ctr-9 -- /bin/sh -c x");
}

TEST_F(BuildRunTest, ALocalImageACopyReadsIsKeyedByItsIdentifier) {
  runner->add_local_image("localhost/tools:1",
                          inspect_json({}, "", "", {}, "sha256:t1"));
  df::Dockerfile file;
  file.stages.push_back(stage(
      0, std::nullopt, "localhost/busybox",
      {copy({"/bin/tool"}, "/bin/", "localhost/tools:1"), run_shell("x")}));
  ASSERT_TRUE(build(file).has_value());
  events.clear();
  ASSERT_TRUE(build(file).has_value());
  EXPECT_EQ(completions(events),
            (std::vector<std::string>{"0.0 cached", "0.1 cached"}));

  runner->add_local_image("localhost/tools:1",
                          inspect_json({}, "", "", {}, "sha256:t2"));
  events.clear();
  ASSERT_TRUE(build(file).has_value());
  EXPECT_EQ(completions(events),
            (std::vector<std::string>{"0.0 built", "0.1 built"}));
}

}  // namespace
}  // namespace orvane_builder::image_build

namespace orvane_builder::image_build {
namespace {

// Calls with every cache key (64 hexadecimal digits) replaced by <key>.
std::vector<std::string> keyless(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    out.push_back(std::regex_replace(call, std::regex("[0-9a-f]{64}"), "<key>"));
  }
  return out;
}

df::Dockerfile one_run_step() {
  df::Dockerfile file;
  file.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox", {run_shell("echo hi")}));
  return file;
}

// The image listing runs while what killed builds left is removed: when
// that removes images, the lookups list again, so a removed entry is not
// found.
TEST_F(BuildRunTest, WhatAKilledBuildLeftIsNotFoundInTheCache) {
  orvane_test::TempDir locks;
  runner->set_lock_directory(locks.path());
  ASSERT_TRUE(build(one_run_step()).has_value());
  const auto names = runner->image_names();
  ASSERT_EQ(names.size(), 1u);  // the result is the entry
  locks.write(
      "builds/0123456789ab.json",
      R"({"build_id": "0123456789ab", "images": ["id-)" + names[0] + R"("]})");
  events.clear();
  runner->clear_calls();
  ASSERT_TRUE(build(one_run_step()).has_value());
  EXPECT_EQ(completions(events), (std::vector<std::string>{"0.0 built"}));
  const auto all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), "images --json --no-trunc"), 2);
  EXPECT_FALSE(
      std::filesystem::exists(locks.path() / "builds/0123456789ab.json"));
}

TEST_F(BuildRunTest, CacheToPushesTheEntriesTheBuildMade) {
  BuildSettings settings;
  settings.tags = {"app:1"};
  settings.cache_to = "reg/cache/";
  runner->reply_when("push", CommandOutput{"", "denied\n", 1});
  ASSERT_TRUE(build(one_run_step(), settings).has_value());
  const auto seen = keyless(runner->calls());
  // The final image is the stage's cache entry; a refused push only warns.
  EXPECT_EQ(seen.back(),
            "push --retry 3 --retry-delay 2s --quiet "
            "localhost/orvane-build-cache:<key> "
            "docker://reg/cache:<key>");
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& c) {
                            return c.starts_with("push");
                          }),
            1);
}

TEST_F(BuildRunTest, CacheFromPullsOnlyWhatHitsAfterLocalStorage) {
  runner->reply_when("--quiet reg/miss",
                     CommandOutput{"", "manifest unknown\n", 1});
  runner->reply_when("--quiet reg/hit", CommandOutput{"id-pulled\n", "", 0});
  BuildSettings settings;
  settings.tags = {"app:1"};
  settings.cache_from = {"reg/miss", "reg/hit"};
  const auto result = build(one_run_step(), settings);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->image_id, "id-pulled");
  // The whole stage came from the second registry: nothing ran.
  EXPECT_EQ(keyless(calls()),
            (std::vector<std::string>{
                "inspect --type image localhost/busybox",
                "images --json --no-trunc",
                "pull --retry 3 --retry-delay 2s --quiet reg/miss:<key>",
                "pull --retry 3 --retry-delay 2s --quiet reg/hit:<key>",
                "inspect --type image localhost/orvane-build-cache:<key>",
                "tag id-pulled localhost/orvane-build-cache:<key>",
                "rmi reg/hit:<key>",
                "tag id-pulled app:1",
            }));
  EXPECT_TRUE(std::get<InstructionComplete>(events[2]).cached);
}

// A registry that cannot be reached costs buildah's retries once: the
// builds sharing a runner (a pipeline's) neither pull from it again nor
// push to it, and it is reported in one warning. Other registries are
// still asked.
TEST_F(BuildRunTest, AnUnreachableRegistryCacheIsAskedAndReportedOnce) {
  std::vector<std::string> warnings;
  log::set_capture([&](std::string_view, log::Level level, std::string_view m) {
    if (level == log::Level::warn) {
      warnings.emplace_back(m);
    }
  });
  runner->reply_when(
      "down:5000/",
      CommandOutput{"", "dial tcp 127.0.0.1:5000: connect: connection refused\n",
                    125});
  runner->reply_when("reg/other", CommandOutput{"", "manifest unknown\n", 1});
  BuildSettings settings;
  settings.cache_from = {"down:5000/cache", "reg/other"};
  settings.cache_to = "down:5000/cache";
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "localhost/busybox",
                              {run_shell("echo one"), run_shell("echo two")}));
  ASSERT_TRUE(build(file, settings).has_value());
  df::Dockerfile other;
  other.stages.push_back(
      stage(0, std::nullopt, "localhost/busybox", {run_shell("echo three")}));
  ASSERT_TRUE(build(other, settings).has_value());
  log::set_capture(nullptr);

  const auto count = [&](std::string_view needle) {
    return std::count_if(runner->calls().begin(), runner->calls().end(),
                         [&](const std::string& call) {
                           return call.find(needle) != std::string::npos;
                         });
  };
  EXPECT_EQ(count("down:5000/"), 1);
  EXPECT_GE(count("pull --retry 3 --retry-delay 2s --quiet reg/other:"), 3);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(
                "Registry down:5000 of the registry cache cannot be reached"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("connection refused"), std::string::npos);
}

// Two builder stages that need nothing of each other, and a final stage that
// copies from both.
df::Dockerfile two_builders_and_final() {
  df::Dockerfile file;
  file.stages.push_back(stage(0, "a", "localhost/busybox", {run_shell("make a")}));
  file.stages.push_back(stage(1, "b", "localhost/busybox", {run_shell("make b")}));
  file.stages.push_back(stage(2, "final", "localhost/busybox",
                              {copy({"a"}, "/", "a"), copy({"b"}, "/", "b")}));
  return file;
}

// Holds callers until `count` have arrived. The wait is bounded only so that
// a build that never runs stages at once fails instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  bool arrive_and_wait() {
    arrive();
    return wait();
  }
  void arrive() {
    const std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
  int arrived_ = 0;
};

std::size_t position_of(const std::vector<std::string>& texts,
                        const std::string& text) {
  return static_cast<std::size_t>(
      std::find(texts.begin(), texts.end(), text) - texts.begin());
}

TEST_F(BuildRunTest, IndependentStagesRunAtOnce) {
  // Each builder's RUN waits until the other's has started, and until the
  // final stage's working container is being made: the build only gets
  // past it when all three run at the same time. The final commit waits
  // until both builders' containers are being removed.
  Rendezvous both(2);
  Rendezvous made_early(3);
  Rendezvous removed(2);
  runner->on_call([&](const std::string& call, const buildah::Cancellation*)
                      -> std::optional<Result<CommandOutput>> {
    if (call.starts_with("from ")) {
      made_early.arrive();
    }
    if (call.starts_with("rm ")) {
      removed.arrive();
    }
    if (call.starts_with("commit ") && !removed.wait()) {
      return CommandOutput{"", "the builders' containers stayed\n", 1};
    }
    if (call.find("-c make ") != std::string::npos &&
        (!both.arrive_and_wait() || !made_early.wait())) {
      return CommandOutput{"", "the other stages never started\n", 1};
    }
    return std::nullopt;
  });
  runner->reply_when("make a", CommandOutput{"built a\n", "", 0});
  runner->reply_when("make b", CommandOutput{"built b\n", "", 0});
  BuildSettings settings;
  settings.no_cache = true;
  settings.jobs = 2;
  const auto result = build(two_builders_and_final(), settings);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->layer_count, 2u);  // as buildah tells

  // Each stage's first step starts before the other stage completes, and
  // the final stage starts only after both.
  const auto texts = event_texts();
  for (const auto& [mine, other] : {std::pair{"0", "1"}, std::pair{"1", "0"}}) {
    SCOPED_TRACE(mine);
    EXPECT_LT(position_of(texts, std::string("InstructionStarted ") + mine + " 0"),
              position_of(texts, std::string("StageComplete ") + other));
    EXPECT_LT(position_of(texts, std::string("StageComplete ") + mine),
              position_of(texts, "StageStarted 2 final localhost/busybox"));
  }
  // Output keeps the step that printed it.
  for (const auto& event : events) {
    if (const auto* output = std::get_if<Output>(&event)) {
      EXPECT_EQ(output->stage, output->line == "built a" ? 0u : 1u);
      EXPECT_EQ(output->step, 0u);
    }
  }
  // The final stage copies from both working containers, whichever was
  // made first; theirs go while its image is committed.
  std::map<std::string, std::string> made;  // stage → its container
  for (const auto& call : calls()) {
    if (call.starts_with("run ")) {
      made[call.substr(call.size() - 1)] = call.substr(4, call.find(" --") - 4);
    }
  }
  // Made once both builders have theirs, so as not to slow them down.
  const std::string final = "ctr-3";
  auto all = calls();
  std::sort(all.begin(), all.end());
  std::vector<std::string> expected{
      "commit --rm " + final,
      "copy --from " + made["a"] + " " + final + " /a /",
      "copy --from " + made["b"] + " " + final + " /b /",
      "from localhost/busybox",
      "from localhost/busybox",
      "from localhost/busybox",
      "inspect --type image localhost/busybox",
      "mount " + made["a"],
      "mount " + made["b"],
      "mount " + final,
      "rm " + made["a"],
      "rm " + made["b"],
      "run " + made["a"] + " -- /bin/sh -c make a",
      "run " + made["b"] + " -- /bin/sh -c make b",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST_F(BuildRunTest, AFailingStageStopsTheOthersAndItsErrorIsTheBuilds) {
  // b's RUN runs until the build's stop switch fires, as a real one would
  // be killed; a's RUN fails once b's is running.
  Rendezvous b_running(2);
  Rendezvous made(3);
  bool b_stopped = false;
  runner->on_call([&](const std::string& call, const buildah::Cancellation* stop)
                      -> std::optional<Result<CommandOutput>> {
    if (call.starts_with("from ")) {
      made.arrive();
    }
    if (call.find("make b") != std::string::npos) {
      b_running.arrive_and_wait();
      if (stop == nullptr) {
        return CommandOutput{"", "no stop switch\n", 1};
      }
      pollfd fired{stop->fd(), POLLIN, 0};
      b_stopped = ::poll(&fired, 1, 30000) == 1;
      return fail(Interrupted{stop->signal()});
    }
    if (call.find("make a") != std::string::npos) {
      b_running.arrive_and_wait();
      made.wait();  // the final stage's container is being made
      return CommandOutput{"", "make: *** [a] Error 2\n", 2};
    }
    return std::nullopt;
  });
  BuildSettings settings;
  settings.no_cache = true;
  settings.jobs = 2;
  const auto result = build(two_builders_and_final(), settings);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(b_stopped);
  const auto* failed = result.error().get_if<RunFailed>();
  ASSERT_NE(failed, nullptr) << result.error().display();
  EXPECT_NE(failed->command.find("make a"), std::string::npos);
  // No step of the final stage ran; every working container is removed,
  // the final stage's, made early, too.
  auto all = calls();
  std::sort(all.begin(), all.end());
  std::erase_if(all, [](const std::string& call) {
    return call.starts_with("run ");
  });
  EXPECT_EQ(all, (std::vector<std::string>{
                     "from localhost/busybox",
                     "from localhost/busybox",
                     "from localhost/busybox",
                     "inspect --type image localhost/busybox",
                     "mount ctr-3",  // the target's, made early for its copies
                     "rm ctr-1",
                     "rm ctr-2",
                     "rm ctr-3",
                 }));
  // The failure names a's step, which the displays mark as failed.
  const auto& last = std::get<BuildFailed>(
      *std::find_if(events.begin(), events.end(), [](const BuildEvent& e) {
        return std::holds_alternative<BuildFailed>(e);
      }));
  EXPECT_EQ(last.stage, 0u);
  EXPECT_EQ(last.step, 0u);
}

TEST_F(BuildRunTest, OneJobBuildsTheStagesInDockerfileOrder) {
  BuildSettings settings;
  settings.no_cache = true;
  settings.jobs = 1;
  ASSERT_TRUE(build(two_builders_and_final(), settings).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "inspect --type image localhost/busybox",
                         "from localhost/busybox",
                         "run ctr-1 -- /bin/sh -c make a",
                         "from localhost/busybox",
                         "run ctr-2 -- /bin/sh -c make b",
                         "from localhost/busybox",
                         "mount ctr-1",
                         "copy --from ctr-1 ctr-3 /a /",
                         "mount ctr-3",
                         "mount ctr-2",
                         "copy --from ctr-2 ctr-3 /b /",
                         "commit --rm ctr-3",
                         "rm ctr-2",
                         "rm ctr-1",
                     }));
}

}  // namespace
}  // namespace orvane_builder::image_build

namespace orvane_builder::image_build {
namespace {

// A base image carrying ONBUILD triggers and the Docker-only settings an OCI
// copy of it loses.
std::string triggered_base(const std::vector<std::string>& triggers) {
  nlohmann::json out = nlohmann::json::parse(
      inspect_json({"PATH=/bin"}, "", "", {"/bin/sh", "-e", "-c"},
                   "sha256:ob"));
  out["Docker"]["config"]["OnBuild"] = triggers;
  out["Docker"]["config"]["Healthcheck"] = {
      {"Test", {"CMD-SHELL", "check"}}, {"Interval", 30000000000LL}};
  return out.dump();
}

class OnbuildTest : public BuildRunTest {
 protected:
  OnbuildTest() {
    std::ofstream(dir.path() / "hello.txt") << "hello\n";
    fresh_runner();
  }
  void fresh_runner() {
    runner = std::make_shared<FakeRunner>();
    runner->add_local_image(
        "localhost/ob",
        triggered_base({"RUN echo a > /f && echo b >> /f", "ENV TRIG=yes",
                        "COPY hello.txt /app/"}));
  }
  static df::Dockerfile on_triggered_base() {
    df::Dockerfile file;
    file.stages.push_back(
        stage(0, std::nullopt, "localhost/ob", {run_shell("cat /f")}));
    return file;
  }
};

TEST_F(OnbuildTest, TheBaseImagesTriggersRunFirstOnACopyWithoutThem) {
  BuildSettings settings;
  settings.format = "docker";
  settings.no_cache = true;

  const auto result = build(on_triggered_base(), settings);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  // buildah from gets a copy without triggers, which would otherwise run
  // them itself; the copy goes once the container is committed.
  EXPECT_EQ(
      calls(),
      (std::vector<std::string>{
          "inspect --type image localhost/ob",
          "push --quiet --format oci ob "
          "containers-storage:localhost/orvane-build-<id>-onbuild-0",
          "from --format docker localhost/orvane-build-<id>-onbuild-0",
          "config --healthcheck CMD-SHELL check --healthcheck-interval 30s "
          "--healthcheck-timeout 0s --healthcheck-start-period 0s "
          "--healthcheck-retries 0 --shell /bin/sh -e -c ctr-1",
          "run ctr-1 -- /bin/sh -e -c echo a > /f && echo b >> /f",
          "mount ctr-1",
          "copy --contextdir " + context + " ctr-1 " + context +
              "/hello.txt /app/",
          "run --env TRIG=yes ctr-1 -- /bin/sh -e -c cat /f",
          "config --env TRIG=yes ctr-1",
          "commit --rm --format docker ctr-1",
          "rmi localhost/orvane-build-<id>-onbuild-0",
      }));
  // Steps of the stage, counted and shown as Dockerfile text.
  std::vector<std::string> shown;
  for (const auto& event : events) {
    if (const auto* started = std::get_if<InstructionStarted>(&event)) {
      shown.push_back(started->instruction);
      EXPECT_EQ(started->instruction_count, 4u);
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "RUN echo a > /f && echo b >> /f", "ENV TRIG=yes",
                       "COPY hello.txt /app/", "RUN cat /f"}));
}

TEST_F(OnbuildTest, TheTriggersAreInTheCacheKeys) {
  ASSERT_TRUE(build(on_triggered_base()).has_value());
  events.clear();
  runner->clear_calls();
  ASSERT_TRUE(build(on_triggered_base()).has_value());
  EXPECT_EQ(completions(events),
            (std::vector<std::string>{"0.0 cached", "0.1 cached", "0.2 cached",
                                      "0.3 cached"}));
  // Other triggers: nothing from before serves.
  runner->add_local_image(
      "localhost/ob",
      triggered_base({"RUN echo c > /f", "ENV TRIG=yes",
                      "COPY hello.txt /app/"}));
  events.clear();
  ASSERT_TRUE(build(on_triggered_base()).has_value());
  EXPECT_EQ(completions(events).front(), "0.0 built");
}

TEST_F(OnbuildTest, AFailingTriggerOrCopyLeavesNothingBehind) {
  const struct {
    const char* name;
    const char* needle;
    std::vector<std::string> last_calls;
  } cases[] = {
      {"trigger fails",
       "echo a",
       {"run ctr-1 -- /bin/sh -e -c echo a > /f && echo b >> /f", "rm ctr-1",
        "rmi localhost/orvane-build-<id>-onbuild-0"}},
      // The push may have made the copy before it failed.
      {"copy fails",
       "push",
       {"push --quiet --format oci ob "
        "containers-storage:localhost/orvane-build-<id>-onbuild-0",
        "rmi localhost/orvane-build-<id>-onbuild-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_runner();
    runner->reply_when(c.needle, CommandOutput{"", "boom\n", 1});
    auto file = on_triggered_base();
    file.stages[0].line = 2;
    const auto result = build(file);
    ASSERT_FALSE(result.has_value());
    // The trigger has no line of this file: its FROM brought it.
    EXPECT_TRUE(result.error().display().starts_with("Dockerfile:2: "))
        << result.error().display();
    const auto all = calls();
    ASSERT_GE(all.size(), c.last_calls.size());
    EXPECT_EQ(std::vector<std::string>(
                  all.end() - static_cast<long>(c.last_calls.size()),
                  all.end()),
              c.last_calls);
  }
}

TEST_F(OnbuildTest, APulledBaseIsPulledFirstAndItsTriggersAreTheStagesSteps) {
  // Not local under the name as written. buildah from of it would run its
  // triggers itself, wrongly, and keep its container when one fails: pulled
  // first, it is a local image with triggers.
  runner->add_local_image(
      "docker.io/library/trig:latest",
      triggered_base({"RUN echo a > /f && echo b >> /f", "ENV TRIG=yes",
                      "COPY hello.txt /app/"}));
  df::Dockerfile file;
  file.stages.push_back(stage(0, std::nullopt, "trig", {run_shell("cat /f")}));
  BuildSettings settings;
  settings.no_cache = true;
  ASSERT_TRUE(build(file, settings).has_value());
  const auto all = calls();
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 6),
            (std::vector<std::string>{
                "inspect --type image trig",
                "pull --quiet --policy=missing docker.io/library/trig:latest",
                "inspect --type image docker.io/library/trig:latest",
                "push --quiet --format oci ob "
                "containers-storage:localhost/orvane-build-<id>-onbuild-0",
                "from localhost/orvane-build-<id>-onbuild-0",
                "run ctr-1 -- /bin/sh -e -c echo a > /f && echo b >> /f",
            }));
  EXPECT_EQ(std::get<StageStarted>(events.front()).instruction_count, 4u);
}

TEST_F(OnbuildTest, AStagesOwnOnbuildRunsInTheStagesBuiltFromIt) {
  const df::Instruction onbuild{df::OnbuildInstruction{
      std::make_shared<df::Instruction>(run_shell("hook"))}};
  df::Dockerfile file;
  file.stages.push_back(stage(0, "app", "localhost/busybox", {onbuild}));
  file.stages.push_back(stage(1, std::nullopt, "app", {run_shell("last")}));
  BuildSettings settings;
  settings.no_cache = true;
  for (const bool docker : {true, false}) {
    SCOPED_TRACE(docker ? "docker" : "oci");
    settings.format = docker ? "docker" : "oci";
    fresh_runner();
    runner->add_local_image("localhost/busybox", inspect_json({"PATH=/bin"}));
    // The fake's commit keeps no configuration: say what the image holds.
    runner->reply_when("inspect --type image id-orvane-build-",
                       CommandOutput{triggered_base({"RUN hook"}), "", 0});
    ASSERT_TRUE(build(file, settings).has_value());
    std::vector<std::string> runs;
    for (const auto& call : calls()) {
      if (call.starts_with("run ") || call.starts_with("push ")) {
        runs.push_back(call);
      }
    }
    // Only the Docker format keeps the trigger in the stage's image.
    std::vector<std::string> expected{"run ctr-2 -- /bin/sh -c last"};
    if (docker) {
      expected = {"push --quiet --format oci id-orvane-build-<id>-stage-app "
                  "containers-storage:localhost/orvane-build-<id>-onbuild-1",
                  "run ctr-2 -- /bin/sh -c hook",
                  "run ctr-2 -- /bin/sh -c last"};
    }
    EXPECT_EQ(runs, expected);
  }
}

TEST_F(OnbuildTest, TriggersDockerRefusesFailTheStageBeforeAnyContainer) {
  const struct {
    const char* trigger;
    const char* why;
  } cases[] = {
      {"ONBUILD RUN x", "Chaining ONBUILD via `ONBUILD ONBUILD` isn't allowed"},
      {"FROM scratch", "FROM isn't allowed as an ONBUILD trigger"},
      {"MAINTAINER me", "MAINTAINER isn't allowed as an ONBUILD trigger"},
      {"NOSUCH x", "unknown instruction: NOSUCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    runner->clear_calls();
    runner->add_local_image("localhost/ob", triggered_base({c.trigger}));
    const auto result = build(on_triggered_base());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Invalid instruction 'ONBUILD': base image 'localhost/ob' has a "
              "trigger that cannot run (" +
                  std::string(c.trigger) + "): " + c.why);
    // The image listing runs beside the inspect; no container is made.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"inspect --type image localhost/ob",
                                        "images --json --no-trunc"}));
  }
}

}  // namespace
}  // namespace orvane_builder::image_build
