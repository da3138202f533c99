// The differential test: every case of the corpus is built by orvane-build
// and by `buildah bud --layers=false`, each run from a directory other than
// the context; both must succeed or both fail, and successful builds must
// give the same configuration, the same history (each entry's created_by
// and empty_layer; the comment names the image a step started from, which
// differs where ours starts from a copy) and the same root file system. The
// summary's layer count is the image's. Our own build
// must leave no working container and no image but its result and its
// layer cache entries. Each case starts with an empty layer cache, and a
// successful one is built a second time, which must run no step and still
// give the same image.
//
// A case is a directory under corpus/ holding a Dockerfile and its context,
// and optionally case.json:
//   {"context": "ctx", "file": "Dockerfile.x", "args": ["--target", "a"],
//    "expect": "failure", "error": "text", "reference": false,
//    "files": {"/a.txt": "a\n"}, "warm": false, "history": false,
//    "times": true,
//    "base": {"file": "Dockerfile.base", "tag": "localhost/x"}}
// ("context" and "file" are relative to the case directory). A failure is
// exit status 1 with "error" in the build's ERROR line. "reference":
// false is for what buildah bud 1.28 cannot build (here-documents, RUN
// --network); "files" are checked in our image; "warm": false skips the
// rebuild that must come from the cache (for cases built with --no-cache);
// "history": false skips comparing histories (run-mounts: bud 1.28 leaves
// out the entries before a RUN that mounts an earlier stage;
// cache-mount-from: bud keeps the blanks of a continuation between options
// and command; copy-from-owners: for its pattern, which buildah copy
// copies, bud digests the copy with the source's owners, buildah copy with
// root's);
// "base" is an image bud builds (in the Docker format, from the case's
// context) before the case and removes after it. "times": true compares
// the times of files and links too (cases whose files all come from the
// base and the context).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  fs::path context;
  std::optional<fs::path> file;
  std::vector<std::string> args;
  bool expect_success = true;
  std::string error;  // expected in the ERROR line of a failure
  bool reference = true;
  bool warm = true;
  bool history = true;
  bool times = false;
  std::map<std::string, std::string> files;
  std::optional<fs::path> base_file;
  std::string base_tag;
};

Case load_case(const fs::path& dir) {
  Case c;
  c.name = dir.filename().string();
  c.context = dir;
  std::ifstream in(dir / "case.json");
  if (!in) {
    return c;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) {
    ADD_FAILURE() << "unreadable case.json in " << dir;
    return c;
  }
  if (json.contains("context")) {
    c.context = dir / json["context"].get<std::string>();
  }
  if (json.contains("file")) {
    c.file = dir / json["file"].get<std::string>();
  }
  for (const auto& a : json.value("args", nlohmann::json::array())) {
    c.args.push_back(a.get<std::string>());
  }
  c.expect_success = json.value("expect", "success") != "failure";
  c.error = json.value("error", "");
  if (!c.expect_success && c.error.empty()) {
    ADD_FAILURE() << "a failing case names its error: " << dir;
  }
  c.reference = json.value("reference", true);
  c.warm = json.value("warm", true);
  c.history = json.value("history", true);
  c.times = json.value("times", false);
  if (const auto base = json.value("base", nlohmann::json()); base.is_object()) {
    c.base_file = dir / base.value("file", "");
    c.base_tag = base.value("tag", "");
  }
  const auto files = json.value("files", nlohmann::json::object());
  for (const auto& [path, content] : files.items()) {
    c.files[path] = content.get<std::string>();
  }
  return c;
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ORVANE_E2E_CORPUS, ec)) {
    if (entry.is_directory()) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> our_build(const Case& c, const std::string& tag) {
  std::vector<std::string> argv = our_build_command();
  argv.insert(argv.end(), {"-t", tag});
  if (c.file) {
    argv.insert(argv.end(), {"-f", c.file->string()});
  }
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back(c.context.string());
  return argv;
}

std::vector<std::string> reference_build(const Case& c,
                                         const std::string& tag) {
  std::vector<std::string> argv{"buildah",    "bud", "--layers=false",
                                "--force-rm", "-t",  tag};
  if (c.file) {
    argv.insert(argv.end(), {"-f", c.file->string()});
  }
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back(c.context.string());
  return argv;
}

// "<empty_layer> <created_by>" of each history entry.
std::vector<std::string> history_of(const nlohmann::json& inspect) {
  std::vector<std::string> out;
  const auto history = inspect.value("OCIv1", nlohmann::json::object())
                           .value("history", nlohmann::json::array());
  for (const auto& entry : history) {
    out.push_back(std::string(entry.value("empty_layer", false) ? "empty "
                                                                 : "layer ") +
                  entry.value("created_by", ""));
  }
  return out;
}

std::size_t layer_count(const nlohmann::json& inspect) {
  return inspect.value("OCIv1", nlohmann::json::object())
      .value("rootfs", nlohmann::json::object())
      .value("diff_ids", nlohmann::json::array())
      .size();
}

// The "Layers:" figure of the build summary; nullopt without one.
std::optional<std::size_t> summary_layers(const std::string& out) {
  const auto at = out.find("Layers:");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(out.substr(at + 7));
}

std::string image_id(const std::string& image) {
  const auto inspect = inspect_image(image);
  return inspect.is_object() ? inspect.value("FromImageID", "") : "";
}

class Differential : public ::testing::TestWithParam<std::string> {};

TEST_P(Differential, BuildsWhatBuildahBudBuilds) {
  const Case c = load_case(fs::path(ORVANE_E2E_CORPUS) / GetParam());
  orvane_test::TempDir elsewhere;  // neither tool runs in the context
  const std::string ours_tag = "localhost/e2e-ours-" + c.name;
  const std::string ref_tag = "localhost/e2e-ref-" + c.name;

  if (c.base_file) {
    const auto base =
        buildah({"bud", "--layers=false", "--format", "docker", "-f",
                 c.base_file->string(), "-t", c.base_tag, c.context.string()});
    ASSERT_EQ(base.exit_code, 0) << base.err;
  }
  prune_cache();
  ASSERT_TRUE(cache_entry_ids().empty());
  const auto containers_before = container_ids();
  const auto images_before = image_ids();
  const auto ours = run_process(our_build(c, ours_tag), elsewhere.path());
  EXPECT_EQ(container_ids(), containers_before)
      << "working containers left behind";
  const auto images_now = image_ids();
  for (const auto& id : images_before) {
    EXPECT_TRUE(images_now.contains(id)) << "image removed: " << id;
  }
  const std::string ours_id = ours.exit_code == 0 ? image_id(ours_tag) : "";
  EXPECT_EQ(garbage_since(images_before, {ours_id}), std::set<std::string>{})
      << "intermediate images left behind";

  if (c.expect_success) {
    EXPECT_EQ(ours.exit_code, 0) << "ours:\n" << ours.out << ours.err;
  } else {
    // Refused, not crashed: status 1 and the case's error.
    EXPECT_EQ(ours.exit_code, 1) << "ours:\n" << ours.out << ours.err;
    const auto line = ours.err.find("ERROR");
    ASSERT_NE(line, std::string::npos) << ours.out << ours.err;
    EXPECT_NE(ours.err.find(c.error, line), std::string::npos)
        << "expected: " << c.error << "\n"
        << ours.err;
  }
  if (ours.exit_code == 0) {
    EXPECT_EQ(summary_layers(ours.out), layer_count(inspect_image(ours_tag)))
        << ours.out;
  }
  if (!c.files.empty() && ours.exit_code == 0) {
    const auto snapshot = snapshot_rootfs(ours_tag);
    for (const auto& [path, content] : c.files) {
      const auto it = snapshot.find(path);
      ASSERT_NE(it, snapshot.end()) << path;
      EXPECT_EQ(it->second.content, content) << path;
    }
  }
  // What ours must equal: bud's image, or our own first one.
  std::string expected_tag = ours_tag;
  if (c.reference) {
    const auto ref = run_process(reference_build(c, ref_tag), elsewhere.path());
    EXPECT_EQ(ref.exit_code == 0, c.expect_success) << "buildah bud:\n"
                                                    << ref.out << ref.err;
    expected_tag = ref_tag;
    if (ours.exit_code == 0 && ref.exit_code == 0) {
      EXPECT_EQ(comparable_config(inspect_image(ours_tag)).dump(2),
                comparable_config(inspect_image(ref_tag)).dump(2));
      if (c.history) {
        EXPECT_EQ(history_of(inspect_image(ours_tag)),
                  history_of(inspect_image(ref_tag)));
      }
      const auto differences =
          fs_differences(snapshot_rootfs(ours_tag, c.times),
                         snapshot_rootfs(ref_tag, c.times));
      EXPECT_EQ(differences, "") << "root file systems differ (ours first):\n"
                                 << differences;
    }
  }

  if (ours.exit_code == 0 && c.warm) {
    const std::string warm_tag = ours_tag + "-warm";
    const auto expected_config = comparable_config(inspect_image(expected_tag));
    const auto expected_fs = snapshot_rootfs(expected_tag);
    const auto images = image_ids();
    const auto warm = run_process(our_build(c, warm_tag), elsewhere.path(),
                                  {"SPDLOG_LEVEL=debug"});
    ASSERT_EQ(warm.exit_code, 0) << warm.out << warm.err;
    EXPECT_FALSE(ran_a_step(warm)) << warm.out;
    EXPECT_EQ(image_id(warm_tag), ours_id);
    EXPECT_EQ(container_ids(), containers_before);
    EXPECT_EQ(image_ids(), images);
    EXPECT_EQ(comparable_config(inspect_image(warm_tag)).dump(2),
              expected_config.dump(2));
    EXPECT_EQ(fs_differences(snapshot_rootfs(warm_tag), expected_fs), "");
    buildah({"rmi", warm_tag});
  }
  buildah({"rmi", ours_tag});
  buildah({"rmi", ref_tag});
  if (c.base_file) {
    buildah({"rmi", c.base_tag});
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Differential,
                         ::testing::ValuesIn(case_names()),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace orvane_e2e
