// KImagefile builds end to end, through `orvane-build build` and the real
// buildah in the isolated storage: the conversion against the equivalent
// Dockerfile built by `buildah bud`, and nested builds.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

// `orvane-build build --no-tui` with `args`.
ProcessResult build(const std::vector<std::string>& args) {
  // The fixed prefix comes first, so the caller's arguments (-f, -t, --format and the context path
  // last) all follow the `build` subcommand.
  std::vector<std::string> argv{env("ORVANE_BUILD"), "build", "--no-tui"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

// Lists every image as name:tag through buildah's Go template and keeps only names containing
// "orvane-build-dep-", the prefix of images made by nested builds. Tests compare the list before
// and after a build to find what it added, in buildah's output order, so callers sort before
// indexing.
std::vector<std::string> nested_images() {
  const auto r = buildah({"images", "--format", "{{.Name}}:{{.Tag}}"});
  std::vector<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("orvane-build-dep-") != std::string::npos) {
      names.push_back(line);
    }
  }
  return names;
}

// A missing path yields "<missing>" rather than an empty string, so an absent file fails the
// equality checks with a message distinct from an empty file.
std::string file_in(const FsSnapshot& snapshot, const std::string& path) {
  const auto it = snapshot.find(path);
  return it == snapshot.end() ? "<missing>" : it->second.content;
}

// Each stage field maps to one line of kEquivalentDockerfile: a cache mount in builder, extended
// based on builder, and final copying from both stages, with chmod, user, labels, expose,
// healthcheck and cmd, so every conversion path is compared.
constexpr std::string_view kMultiStage = R"(version: "1"
stages:
  builder:
    base: localhost/busybox
    env:
      STAGE: builder
    workdir: /src
    steps:
      - copy: greeting.txt
        to: .
      - run: echo built > /var/cache/e2e/stamp && cp /var/cache/e2e/stamp built.txt
        cache:
          - target: /var/cache/e2e
            id: orvane-e2e-kimage
  extended:
    base: builder
    steps:
      - run: echo extended >> built.txt
  final:
    base: localhost/busybox
    env:
      APP_HOME: /srv/app
    workdir: /srv/app
    steps:
      - copy: /src/built.txt
        from: extended
        to: built.txt
      - copy: /src/greeting.txt
        from: builder
        to: greeting.txt
        chmod: "640"
      - user: "1000"
    labels:
      org.example.title: e2e
    expose: [8080, 9000/udp]
    healthcheck:
      cmd: ["cat", "/srv/app/built.txt"]
      interval: 30s
      timeout: 5s
      retries: 2
    cmd: ["cat", "built.txt"]
)";

// Built by `buildah bud` as the reference. A difference in config or root file system points at
// the KImagefile conversion, because both texts describe the same stages.
constexpr std::string_view kEquivalentDockerfile =
    R"(FROM localhost/busybox AS builder
ENV STAGE=builder
WORKDIR /src
COPY greeting.txt .
RUN --mount=type=cache,target=/var/cache/e2e,id=orvane-e2e-kimage echo built > /var/cache/e2e/stamp && cp /var/cache/e2e/stamp built.txt

FROM builder AS extended
RUN echo extended >> built.txt

FROM localhost/busybox AS final
ENV APP_HOME=/srv/app
WORKDIR /srv/app
COPY --from=extended /src/built.txt built.txt
COPY --from=builder --chmod=640 /src/greeting.txt greeting.txt
USER 1000
LABEL org.example.title=e2e
EXPOSE 8080 9000/udp
HEALTHCHECK --interval=30s --timeout=5s --retries=2 CMD ["cat", "/srv/app/built.txt"]
CMD ["cat", "built.txt"]
)";

TEST(KImagefileE2e, MultiStageMatchesTheEquivalentDockerfile) {
  TempDir dir;
  dir.write("greeting.txt", "hello\n");
  // Named with -f; no KImagefile lies in the context.
  const auto kimagefile = dir.write("app.kimage.yaml", kMultiStage);
  const auto dockerfile =
      dir.write("Dockerfile.equivalent", kEquivalentDockerfile);
  const std::string ours = "localhost/e2e-kimage/ours:1";
  const std::string reference = "localhost/e2e-kimage/reference:1";
  // Taken before either build, so the container check sees that our build left no working
  // containers and cleanup removes only images made here.
  const auto containers_before = container_ids();
  const auto images_before = image_ids();

  // The docker format keeps health checks.
  const auto built = build({"-f", kimagefile.string(), "-t", ours, "--format",
                            "docker", dir.path().string()});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  // Checked before `buildah bud` runs, so only our build's containers can show up.
  EXPECT_EQ(container_ids(), containers_before);
  // `--layers=false` keeps the reference build from adding cache images, and `--force-rm` removes
  // its intermediate containers.
  const auto bud = buildah({"bud", "--layers=false", "--force-rm", "--format",
                            "docker", "-f", dockerfile.string(), "-t",
                            reference, dir.path().string()});
  ASSERT_EQ(bud.exit_code, 0) << bud.out << bud.err;

  // Dumped with an indent of 2, so a mismatch prints as a readable JSON difference.
  EXPECT_EQ(comparable_config(inspect_image(ours)).dump(2),
            comparable_config(inspect_image(reference)).dump(2));
  const auto snapshot = snapshot_rootfs(ours);
  const auto differences = fs_differences(snapshot, snapshot_rootfs(reference));
  EXPECT_EQ(differences, "") << "root file systems differ (ours first):\n"
                             << differences;
  // builder writes "built", extended appends "extended", and final copies the file from extended,
  // so both lines prove the stages ran in that chain.
  EXPECT_EQ(file_in(snapshot, "/srv/app/built.txt"), "built\nextended\n");
  // Present only because of `--format docker`; the OCI format would drop the health check.
  EXPECT_TRUE(
      comparable_config(inspect_image(ours))["Healthcheck"].is_object());
  // Removes every image added since the start, reference and intermediates included.
  remove_images_since(images_before);
}

TEST(KImagefileE2e, NestedBuildsComeFirstAndBecomeTheBase) {
  // Path form at the top level.
  TempDir dir;
  dir.write("base/Dockerfile",
            "FROM localhost/busybox\nRUN echo from base > /base.txt\n");
  dir.write("KImagefile",
            "build: base\n"
            "steps:\n"
            "  - run: cp /base.txt /copied.txt\n");
  const auto before = nested_images();
  const auto containers_before = container_ids();
  const auto images_before = image_ids();
  const std::string path_form = "localhost/e2e-nested/path:1";
  const auto built = build({"-t", path_form, dir.path().string()});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  // The nested build's start must come before its completion, which must come before the final
  // commit: nested builds run first.
  const auto completed =
      built.err.find("Nested build for 'toplevel' completed: ");
  ASSERT_NE(completed, std::string::npos) << built.err;
  EXPECT_LT(
      built.err.find("Building nested image for 'toplevel' from context: " +
                     (dir.path() / "base").string()),
      completed);
  EXPECT_LT(completed, built.err.find("Committed final image: " + path_form));
  // The heading names the nested image, not its ID.
  EXPECT_TRUE(std::regex_search(
      built.err,
      std::regex("\n==> Stage 1: unnamed \\(orvane-build-dep-toplevel:[0-9]+\\)\n")))
      << built.err;
  EXPECT_EQ(file_in(snapshot_rootfs(path_form), "/copied.txt"), "from base\n");
  // The path form adds exactly one nested image, tagged for 'toplevel'.
  EXPECT_EQ(nested_images().size(), before.size() + 1);

  // Mapping form with a file and arguments, in a stage another stage builds
  // on; the example in the repository.
  const fs::path example = ORVANE_EXAMPLES "/nested";
  const std::string mapping_form = "localhost/e2e-nested/mapping:1";
  const auto nested = build({"-t", mapping_form, example.string()});
  ASSERT_EQ(nested.exit_code, 0) << nested.out << nested.err;
  EXPECT_EQ(file_in(snapshot_rootfs(mapping_form), "/app.txt"),
            "app on tools 1\n");
  // Neither build left a working container behind.
  EXPECT_EQ(container_ids(), containers_before);

  // Images absent from `before` are the ones these two builds made: toplevel from the path form
  // and tools from the example.
  const auto all = nested_images();
  std::vector<std::string> made;
  for (const auto& name : all) {
    if (std::find(before.begin(), before.end(), name) == before.end()) {
      made.push_back(name);
    }
  }
  ASSERT_EQ(made.size(), 2u) << ::testing::PrintToString(all);
  // After sorting, "…-dep-tools:" precedes "…-dep-toplevel:" because 'o' sorts before 'p', which
  // fixes the indices checked below.
  std::sort(made.begin(), made.end());
  EXPECT_TRUE(made[0].starts_with("localhost/orvane-build-dep-tools:"))
      << made[0];
  EXPECT_TRUE(made[1].starts_with("localhost/orvane-build-dep-toplevel:"))
      << made[1];
  remove_images_since(images_before);
}

}  // namespace
}  // namespace orvane_e2e
