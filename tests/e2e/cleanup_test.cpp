// What a build leaves in buildah's storage, end to end: after a failure no
// working container and no intermediate image; after a success only the
// final image. Layer cache entries are allowed to stay in both cases.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

using orvane_test::TempDir;

// Two stages: a later failure has an intermediate image to remove.
constexpr const char* kFirstStage =
    "FROM localhost/busybox AS first\n"
    "RUN echo one > /one\n";

TEST(Cleanup, AFailedBuildLeavesNothingASuccessfulOneOnlyItsImage) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;  // before the context
    std::string error;              // in the ERROR line; empty: success
  };
  const Case cases[] = {
      {"success",
       {{"Dockerfile",
         std::string(kFirstStage) + "FROM first\nRUN echo two > /two\n"}},
       {"-t", "localhost/e2e-cleanup/ok:1"},
       ""},
      {"the base of a later stage is missing",
       {{"Dockerfile",
         std::string(kFirstStage) + "FROM localhost/e2e-missing:1\n"}},
       {},
       "Buildah execution failed: buildah pull --quiet --policy=missing "
       "localhost/e2e-missing:1"},
      {"an expansion fails in the middle of a stage",
       {{"Dockerfile", std::string(kFirstStage) +
                           "FROM first\nRUN echo two > /two\n"
                           "WORKDIR ${DIR:?unset}\nRUN never\n"}},
       {},
       "Unsupported modifier (?) in substitution: ${DIR:?unset}"},
      {"a nested build fails",
       {{"base/Dockerfile",
         std::string(kFirstStage) + "FROM first\nRUN exit 7\n"},
        {"KImagefile", "build: base\nsteps:\n  - run: echo never\n"}},
       {},
       "RUN exit 7: exit code 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir context;
    for (const auto& [path, content] : c.files) {
      context.write(path, content);
    }
    const auto containers = container_ids();
    const auto images = image_ids();
    std::vector<std::string> argv{"env", "NO_COLOR=1", env("ORVANE_BUILD"),
                                  "build", "--no-tui"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(context.path().string());

    const auto r = run_process(argv);

    EXPECT_EQ(container_ids(), containers);
    if (c.error.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::string id =
          inspect_image(c.args.back()).value("FromImageID", "");
      EXPECT_TRUE(image_ids().contains(id));
      EXPECT_EQ(garbage_since(images, {id}), std::set<std::string>{});
      remove_images_since(images);
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto error = r.err.find(" ERROR Build failed: ");
    ASSERT_NE(error, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error, error), std::string::npos) << r.err;
    EXPECT_EQ(garbage_since(images, {}), std::set<std::string>{});
    remove_images_since(images);
  }
}

// Two builder stages that meet through a FIFO in the context, so that each
// is running while the other is: `a` waits for `b` to write, then ends as
// `a_ends`; `b` then takes a while before it prints its marker. The final
// stage copies from both.
std::string concurrent_stages(const std::string& a_ends) {
  return "FROM localhost/busybox AS a\n"
         "RUN --mount=type=bind,target=/ctx "
         "timeout 60 cat /ctx/meet > /a && " + a_ends + "\n"
         "FROM localhost/busybox AS b\n"
         "RUN --mount=type=bind,target=/ctx "
         "echo b > /ctx/meet && sleep 3 && echo b-$((6*7)) > /b\n"
         "FROM localhost/busybox\n"
         "COPY --from=a /a /a\n"
         "COPY --from=b /b /b\n";
}

TEST(Cleanup, StagesBuiltAtOnceLeaveTheImageOrNothing) {
  struct Case {
    const char* name;
    const char* a_ends;
    std::string error;  // in the ERROR line; empty: success
  };
  const Case cases[] = {
      {"success", "true", ""},
      // b is still running when a fails: it is stopped, and a's error is
      // the build's.
      {"one stage fails", "exit 3", "exit 3: exit code 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir context;
    context.write("Dockerfile", concurrent_stages(c.a_ends));
    ASSERT_EQ(::mkfifo((context.path() / "meet").c_str(), 0600), 0);
    const auto containers = container_ids();
    const auto images = image_ids();
    const auto r = run_process({"env", "NO_COLOR=1", env("ORVANE_BUILD"),
                                "build", "--no-tui", "--no-cache", "--jobs",
                                "2", "-t", "localhost/e2e-cleanup/jobs:1",
                                context.path().string()});

    EXPECT_EQ(container_ids(), containers);
    // Interleaved step lines name their stage.
    EXPECT_NE(r.err.find("[a] [1/3] STEP 1/1: RUN"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[b] [2/3] STEP 1/1: RUN"), std::string::npos)
        << r.err;
    if (c.error.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::string id =
          inspect_image("localhost/e2e-cleanup/jobs:1").value("FromImageID", "");
      EXPECT_EQ(garbage_since(images, {id}), std::set<std::string>{});
      remove_images_since(images);
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto error = r.err.find(" ERROR Build failed: ");
    ASSERT_NE(error, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error, error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Interrupted", error), std::string::npos) << r.err;
    EXPECT_EQ(garbage_since(images, {}), std::set<std::string>{});
    remove_images_since(images);
  }
}

}  // namespace
}  // namespace orvane_e2e
