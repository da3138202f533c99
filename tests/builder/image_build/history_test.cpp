/*
 * Tests how a build's history is worded and written. `history_text` turns one instruction,
 * together with the stage state the earlier instructions leave, into a created_by string, and
 * `history_time` formats its timestamp. `write_history` and `write_config` edit a builder state
 * JSON file in place, and `stored_container_id` and `builder_state_file` find that file for a
 * container. The `texts_of` helper replays a stage's ARG and ENV instructions into one
 * `StageState`, so each text sees only what came before it. The fixture gives each file test a
 * fresh temporary directory holding a buildah.json.
 */
#include "builder/image_build/history.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "builder/file_io.hpp"
#include "builder/image_build/state_config.hpp"

namespace orvane_builder::image_build {
namespace {

namespace df = dockerfile;
using nlohmann::json;

// The created_by texts of a stage's instructions, each after the state the
// instructions before it leave (build arguments and environment).
std::vector<std::string> texts_of(std::string_view dockerfile,
                                  const StringMap& build_args,
                                  std::string_view content = "") {
  auto file = df::Dockerfile::parse(dockerfile);
  EXPECT_TRUE(file.has_value()) << file.error().display();
  StageState state;
  // No global arguments are in scope, so each ARG's value comes only from `build_args` or its own
  // default.
  const ArgScope globals;
  std::vector<std::string> out;
  for (const auto& instruction : file->stages.front().instructions) {
    // The ARG is declared before its text is taken, so its own entry already names it: the first
    // ARG's text is "ARG V", not an empty list.
    if (const auto* arg = instruction.get_if<df::ArgInstruction>()) {
      EXPECT_TRUE(state.args
                      .declare(*arg, build_args, globals, state.variables(),
                               '\\')
                      .has_value());
    }
    // ENV values are applied before the text as well, so each later RUN prefix shows them.
    if (const auto* env = instruction.get_if<df::EnvInstruction>()) {
      for (const auto& [name, value] : env->vars) {
        state.config.env.set(name, value);
      }
    }
    // The content string only matters for COPY and ADD, where it names what was copied.
    out.push_back(history_text(instruction, state, content));
  }
  return out;
}

TEST(HistoryText, EachInstructionIsWordedAsBudWordsIt) {
  // Z is given as 9 but loses to the later ENV; NOT_DECLARED is given but never declared, so no
  // text names it.
  const auto texts = texts_of(
      "FROM base\n"
      "ARG V=1\n"
      "ARG UNSET\n"
      "ARG Z=3 Q=4\n"
      "LABEL a=1\n"
      "ENV Z=env\n"
      "RUN echo $V > /v\n"
      "RUN [\"echo\", \"hi\"]\n"
      "ENV Z=\"two words\"\n"
      "RUN  echo\n"
      "WORKDIR /w\n"
      "CMD [\"sh\"]\n"
      "ONBUILD RUN echo later\n",
      StringMap{{"Z", "9"}, {"NOT_DECLARED", "x"}});
  // The "|N" prefix of a RUN counts the space-separated words of its KEY=value list: Q=4 V=1 Z=env
  // gives 3, while Z=two words splits into four words and gives 4. Q and V come from their
  // defaults, since only Z was given.
  const std::vector<std::string> expected{
      "/bin/sh -c #(nop) ARG V",
      // Declared without a value and not given: not named.
      "/bin/sh -c #(nop) ARG V",
      // Every argument with a value so far, sorted, never a value; one
      // line declaring two is two instructions, of which the build keeps
      // the last one's entry.
      "/bin/sh -c #(nop) ARG V Z",
      "/bin/sh -c #(nop) ARG Q V Z",
      "/bin/sh -c #(nop) LABEL a=1",
      "/bin/sh -c #(nop) ENV Z=env",
      // The environment's value wins over the build argument's.
      "|3 Q=4 V=1 Z=env /bin/sh -c echo $V > /v",
      "|3 Q=4 V=1 Z=env /bin/sh -c [\"echo\", \"hi\"]",
      "/bin/sh -c #(nop) ENV Z=\"two words\"",
      // Counted in words, as bud counts them.
      "|4 Q=4 V=1 Z=two words /bin/sh -c echo",
      "/bin/sh -c #(nop) WORKDIR /w",
      "/bin/sh -c #(nop) CMD [\"sh\"]",
      "/bin/sh -c #(nop) ONBUILD RUN echo later",
  };
  EXPECT_EQ(texts, expected);
}

// Each name in the fourth argument is listed in the ARG text, whether or not a value was given for
// it. They are sorted byte-wise with the declared names, so upper case comes before lower:
// HTTP_PROXY, USED, no_proxy. A RUN prefix lists only the declared USED.
TEST(HistoryText, AnArgNamesTheProxySettingsGivenButRunDoesNot) {
  auto file = df::Dockerfile::parse("FROM base\nARG USED\nRUN echo\n");
  ASSERT_TRUE(file.has_value());
  StageState state;
  const StringMap given{{"USED", "x"}, {"HTTP_PROXY", "http://p:3128"}};
  const auto& steps = file->stages.front().instructions;
  // The argument is declared with an empty global scope and no variables, so USED takes its value
  // from the `given` map.
  ASSERT_TRUE(state.args
                  .declare(*steps[0].get_if<df::ArgInstruction>(), given,
                           ArgScope{}, {}, '\\')
                  .has_value());
  const std::vector<std::string> proxies{"HTTP_PROXY", "no_proxy"};
  EXPECT_EQ(history_text(steps[0], state, "", proxies),
            "/bin/sh -c #(nop) ARG HTTP_PROXY USED no_proxy");
  EXPECT_EQ(history_text(steps[1], state, "", proxies),
            "|1 USED=x /bin/sh -c echo");
}

// The text names the content string, then "in", then the destination as written, with a trailing
// space. `$D/` is not expanded to /srv/, and ADD's --chown flag does not appear.
TEST(HistoryText, CopiesNameTheirContentAndTheDestinationAsWritten) {
  const auto texts = texts_of(
      "FROM base\nARG D=/srv\nCOPY a b $D/\nADD --chown=1:1 x /x\n", {},
      "multi:0123");
  EXPECT_EQ(texts[1], "/bin/sh -c #(nop) COPY multi:0123 in $D/ ");
  EXPECT_EQ(texts[2], "/bin/sh -c #(nop) ADD multi:0123 in /x ");
  // More than one source gives "multi". A single source gives "dir" when the flag is set and
  // "file" otherwise.
  EXPECT_EQ(content_kind(2, false), "multi");
  EXPECT_EQ(content_kind(1, true), "dir");
  EXPECT_EQ(content_kind(1, false), "file");
}

TEST(HistoryTime, ATimestampIsWrittenAsItsSecondsElseNowWithNanoseconds) {
  // 1000 seconds after the epoch is 16 minutes 40 seconds, written with no fraction.
  EXPECT_EQ(history_time(1000), "1970-01-01T00:16:40Z");
  const std::string now = history_time(std::nullopt);
  // Without a timestamp the current time is used: 19 characters of date and time, a '.', nine
  // nanosecond digits and 'Z' make 30.
  ASSERT_EQ(now.size(), 30U) << now;  // 2026-12-13T20:01:30.322579258Z
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

// Each test gets its own directory. `dir_` is optional because the directory can only be made in
// SetUp, where a failed ASSERT can stop the test.
class BuilderStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_temp_directory("history-test");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(*made);
    file_ = std::filesystem::path(dir_->path()) / "buildah.json";
  }
  void write(const json& state) {
    // The state is written with mode 0600, so the later checks show that the edits keep owner-only
    // permissions.
    ASSERT_TRUE(write_file_atomically(file_, state.dump(), 0600).has_value());
  }
  json read() const {
    // With exceptions turned off, unparsable text gives a discarded value instead of throwing. A
    // comparison with the expected JSON then simply fails.
    return json::parse(std::ifstream(file_), nullptr, false);
  }

  std::optional<OwnedDirectory> dir_;
  std::filesystem::path file_;
};

// Every entry but the last goes into PrependedEmptyLayers with empty_layer set, and the last
// becomes created-by. Args, TopLayer and the largest unsigned 64-bit value are kept unchanged.
TEST_F(BuilderStateFile, EntriesGoBeforeTheCommitsOwnAndOtherKeysStay) {
  const json state{
      {"Args", {{"k", "v"}}},
      {"ociv1", {{"rootfs", {{"diff_ids", {"sha256:a", "sha256:b"}}}}}},
      {"PrependedEmptyLayers", nullptr},
      {"TopLayer", "abc"},
      {"big", 18446744073709551615ULL}};
  write(state);
  const auto layers = write_history(
      file_, {{"/bin/sh -c #(nop) ENV A=1", "1970-01-01T00:16:40Z"},
              {"/bin/sh -c echo", "1970-01-01T00:16:40Z"}});
  // Two diff_ids plus one layer for the commit give 3.
  EXPECT_EQ(layers, 3U);  // the base's two and the commit's
  json expected = state;
  expected["PrependedEmptyLayers"] = json::array(
      {{{"created", "1970-01-01T00:16:40Z"},
        {"created_by", "/bin/sh -c #(nop) ENV A=1"},
        {"empty_layer", true}}});
  expected["created-by"] = "/bin/sh -c echo";
  EXPECT_EQ(read(), expected);
  // The rewritten file keeps mode 0600.
  EXPECT_EQ(std::filesystem::status(file_).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read |
                std::filesystem::perms::owner_write);

  // A second commit of the same container writes its entries again, not
  // after the first ones.
  ASSERT_EQ(write_history(file_, {{"one", "t"}}), 3U);
  // A single entry leaves no empty layers, so the list is emptied rather than kept from the first
  // commit. The count stays 3 because the diff_ids are unchanged.
  EXPECT_EQ(read()["PrependedEmptyLayers"], json::array());
  EXPECT_EQ(read()["created-by"], "one");
}

// Text that is not JSON, is not an object, or lacks ociv1 rootfs diff_ids makes `write_history`
// return nullopt. The file's bytes stay as they were.
TEST_F(BuilderStateFile, AFileNotAsExpectedIsLeftAlone) {
  for (const std::string text :
       {"not json", "[]", R"({"ociv1": {}})",
        R"({"PrependedEmptyLayers": null})"}) {
    ASSERT_TRUE(write_file_atomically(file_, text, 0600).has_value());
    EXPECT_EQ(write_history(file_, {{"x", "t"}}), std::nullopt) << text;
    EXPECT_EQ(read_text_file(file_).value_or(""), text);
  }
  // A path below a regular file can never exist, so nothing is read or written.
  EXPECT_EQ(write_history(file_ / "missing", {{"x", "t"}}), std::nullopt);
}

// As buildah's setters change both configurations; the rest of the file
// stays as it was.
TEST_F(BuilderStateFile, ConfigEditsSetBothConfigurationsAsBuildahWould) {
  // Env entries are matched by the full name before '='. Setting A replaces "A=0" but leaves
  // "AB=1".
  const json docker_config{{"Env", {"PATH=/bin", "A=0", "AB=1"}},
                           {"Cmd", nullptr},
                           {"Labels", nullptr},
                           {"WorkingDir", ""}};
  const json state{
      {"ociv1", {{"config", {{"Env", {"PATH=/bin", "A=0", "AB=1"}}}}}},
      {"docker",
       {{"config", docker_config}, {"container_config", docker_config}}},
      {"TopLayer", "abc"}};
  write(state);
  using Kind = ConfigEdit::Kind;
  // One edit of each kind is applied, in this order, to a state that holds both configurations.
  ASSERT_TRUE(write_config(file_, {{Kind::env, "A", "2", {}},
                                   {Kind::env, "PATH", "/usr/bin:/bin", {}},
                                   {Kind::label, "x", "y", {}},
                                   {Kind::port, "80/tcp", "", {}},
                                   {Kind::cmd, "", "", {"sh", "-c", "x"}},
                                   {Kind::workdir, "", "/w", {}},
                                   {Kind::user, "", "app", {}}}));
  // Each replaced variable is removed and appended in edit order: from PATH, A, AB, setting A and
  // then PATH leaves AB=1, A=2, PATH. A null Labels becomes an object, and a port becomes an
  // ExposedPorts key with an empty object value.
  const json set{{"Env", {"AB=1", "A=2", "PATH=/usr/bin:/bin"}},
                 {"Labels", {{"x", "y"}}},
                 {"ExposedPorts", {{"80/tcp", json::object()}}},
                 {"Cmd", {"sh", "-c", "x"}},
                 {"WorkingDir", "/w"},
                 {"User", "app"}};
  json expected = state;
  // Only ociv1 config and docker config receive the edits. docker container_config keeps its
  // original values.
  for (auto* config :
       {&expected["ociv1"]["config"], &expected["docker"]["config"]}) {
    for (const auto& [key, value] : set.items()) {
      (*config)[key] = value;
    }
  }
  EXPECT_EQ(read(), expected);
  EXPECT_EQ(
      std::filesystem::status(file_).permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The file is refused, and left as it was, when it is not JSON, when docker is missing, when
  // docker config is null, or when Env is a string instead of an array.
  for (const std::string text :
       {"not json", R"({"ociv1": {"config": {}}})",
        R"({"ociv1": {"config": {}}, "docker": {"config": null}})",
        R"({"ociv1": {"config": {"Env": "A=1"}}, "docker": {"config": {}}})"}) {
    ASSERT_TRUE(write_file_atomically(file_, text, 0600).has_value());
    EXPECT_FALSE(write_config(file_, {{Kind::env, "A", "1", {}}})) << text;
    EXPECT_EQ(read_text_file(file_).value_or(""), text);
  }
}

TEST_F(BuilderStateFile, ContainersAreFoundByNameOrId) {
  const auto list = std::filesystem::path(dir_->path()) / "containers.json";
  // The container list is matched by an entry's names and by its id.
  ASSERT_TRUE(write_file_atomically(
                  list, R"([{"id":"1a","names":["other"]},)"
                        R"({"id":"2b","names":["work-container"]}])")
                  .has_value());
  EXPECT_EQ(stored_container_id(dir_->path(), "work-container"), "2b");
  EXPECT_EQ(stored_container_id(dir_->path(), "1a"), "1a");
  // A name or id in no entry gives nullopt.
  EXPECT_EQ(stored_container_id(dir_->path(), "gone"), std::nullopt);
  // The path is the graph root, then the container id, then userdata/buildah.json.
  EXPECT_EQ(builder_state_file("/g/vfs-containers", "2b"),
            "/g/vfs-containers/2b/userdata/buildah.json");
}

}  // namespace
}  // namespace orvane_builder::image_build
