// Build inputs end to end with the real buildah: SSH agents, labels and
// annotations against buildah bud, reproducible dates, the RUN network.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

using orvane_test::TempDir;
namespace fs = std::filesystem;

// Substring test used for every check on captured output below.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A throwaway ssh-agent holding one new key; killed with the object.
class Agent {
 public:
  // The socket is made inside the given directory, so it goes away with that directory. The -s
  // flag asks ssh-agent for Bourne-shell output, from which the agent's pid is read.
  explicit Agent(const fs::path& dir) : socket_(dir / "agent.sock") {
    const auto started =
        run_process({"ssh-agent", "-a", socket_.string(), "-s"});
    // With -s the output holds a line like "SSH_AGENT_PID=4242; export SSH_AGENT_PID;".
    const auto pid_at = started.out.find("SSH_AGENT_PID=");
    if (started.exit_code == 0 && pid_at != std::string::npos) {
      // 14 is the length of "SSH_AGENT_PID=", so atoi starts at the digits and stops at the ";"
      // that follows, giving 4242 in the example above. If ssh-agent failed, pid_ stays 0 and
      // ready() reports false.
      pid_ = std::atoi(started.out.c_str() + pid_at + 14);
    }
    const auto key = dir / "id_test";
    // The key's comment "orvane-e2e-key" is what ssh-add -l prints inside the build step, and the
    // first test looks for it.
    run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                 "orvane-e2e-key", "-f", key.string()});
    // The extra environment entry points ssh-add at this agent's socket rather than at any agent
    // the test inherited.
    added_ = run_process({"ssh-add", key.string()}, {},
                         {"SSH_AUTH_SOCK=" + socket_.string()})
                 .exit_code == 0;
  }
  // Only an agent whose pid was parsed is signalled. A failed start leaves nothing to kill.
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
    }
  }
  // Both the agent and its key must be in place before a test relies on them.
  bool ready() const { return pid_ > 0 && added_; }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  int pid_ = 0;
  bool added_ = false;
};

// The step lists the agent's keys with the host's ssh-add, run from a bind
// mount of it and its libraries (the base image is busybox).
TEST(BuildInputs, AnSshMountLetsAStepUseTheAgent) {
  TempDir dir;
  Agent agent(dir.path());
  ASSERT_TRUE(agent.ready());
  TempDir context;
  fs::create_directories(context.path() / "tools");
  // busybox has none of the host's libraries, so ssh-add and every library ldd lists are copied
  // into the context and bind-mounted into the step.
  const auto ldd = run_process({"ldd", "/usr/bin/ssh-add"});
  std::istringstream lines(ldd.out);
  std::string loader;
  for (std::string line; std::getline(lines, line);) {
    // ldd lines without a path, such as the vdso's, are skipped. Lines look like "libc.so.6 =>
    // /lib/libc.so.6 (0x...)" or "/lib64/ld-linux-x86-64.so.2 (0x...)".
    const auto slash = line.find('/');
    if (slash == std::string::npos) {
      continue;
    }
    std::string path = line.substr(slash);
    // Cuts off the load address that follows the path.
    path.erase(path.find(' '));
    fs::copy_file(path, context.path() / "tools" / fs::path(path).filename());
    // The dynamic loader's file name is kept so the step can start ssh-add through it with
    // --library-path /tools.
    if (contains(path, "ld-linux")) {
      loader = fs::path(path).filename().string();
    }
  }
  fs::copy_file("/usr/bin/ssh-add", context.path() / "tools" / "ssh-add");
  ASSERT_FALSE(loader.empty()) << ldd.out;
  // The first RUN lists keys through the ssh mount and prints the socket path it saw. The second
  // has no ssh mount and must see SSH_AUTH_SOCK unset, so the socket does not leak into later
  // steps.
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "RUN --mount=type=ssh --mount=type=bind,source=tools,"
                "target=/tools /tools/" + loader +
                    " --library-path /tools /tools/ssh-add -l && "
                    "echo sock=$SSH_AUTH_SOCK\n"
                "RUN test -z \"$SSH_AUTH_SOCK\"\n");
  // Image ids taken before the build, so that remove_images_since deletes only what this test
  // made.
  const auto images = image_ids();
  const auto r = run_process(
      {"env", "NO_COLOR=1", env("ORVANE_BUILD"), "build", "--no-tui",
       "--no-cache", "--ssh", "default=" + agent.socket().string(),
       context.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "orvane-e2e-key (ED25519)")) << r.err;
  EXPECT_TRUE(contains(r.err, "sock=/run/buildkit/ssh_agent.0")) << r.err;

  // Without --ssh a required agent stops the build at that step.
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "RUN --mount=type=ssh,id=deploy,required=true true\n");
  const auto missing = run_process({"env", "NO_COLOR=1", env("ORVANE_BUILD"),
                                    "build", "--no-tui",
                                    context.path().string()});
  // Exit code 1 is the build-failure code here, as opposed to 2 for a rejected option further
  // down.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(contains(missing.err, "SSH agent 'deploy' is required"))
      << missing.err;
  remove_images_since(images);
}

// --label and --annotation land after the Dockerfile's own, as with bud.
TEST(BuildInputs, LabelsAndAnnotationsMatchBud) {
  TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "LABEL keep=dockerfile over=dockerfile\n");
  // "added" is given twice and "over" clashes with the Dockerfile. The expected outcome is that
  // the last value wins and the CLI wins over LABEL: over=cli, added=2.
  const std::vector<std::string> extras{
      "--label",      "over=cli",        "--label", "added=1",
      "--annotation", "org.example.a=b", "--label", "added=2"};
  const auto images = image_ids();
  std::vector<std::string> ours{"env",      env("ORVANE_BUILD"), "build",
                                "--no-tui", "-t", "localhost/e2e-labels:ours"};
  // The same extra flags are appended to both commands in the same order, so only the tool
  // differs.
  std::vector<std::string> bud{"buildah", "bud", "--layers=false", "-t",
                               "localhost/e2e-labels:bud"};
  for (const auto& e : extras) {
    ours.push_back(e);
    bud.push_back(e);
  }
  ours.push_back(context.path().string());
  bud.push_back(context.path().string());
  const auto a = run_process(ours);
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  const auto b = run_process(bud);
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  const auto mine = inspect_image("localhost/e2e-labels:ours");
  const auto theirs = inspect_image("localhost/e2e-labels:bud");
  // Labels must agree exactly with buildah bud, including order of precedence, not just contain
  // the CLI values.
  EXPECT_EQ(comparable_config(mine)["Labels"],
            comparable_config(theirs)["Labels"]);
  EXPECT_EQ(mine["ImageAnnotations"]["org.example.a"], "b") << mine.dump();
  EXPECT_EQ(theirs["ImageAnnotations"]["org.example.a"], "b")
      << theirs["ImageAnnotations"].dump();
  EXPECT_EQ(mine["OCIv1"]["config"]["Labels"]["over"], "cli");
  EXPECT_EQ(mine["OCIv1"]["config"]["Labels"]["added"], "2");
  remove_images_since(images);
}

// The config and manifest digests: equal ones mean equal layers and config.
std::string digests(const std::string& image) {
  // An image that cannot be inspected gives a fixed text, so the comparisons still have something
  // to print.
  const auto inspected = inspect_image(image);
  if (inspected.is_null()) {
    return "missing";
  }
  return inspected.value("FromImageID", "") + " " +
         inspected.value("FromImageDigest", "");
}

// Two cold builds with one timestamp give one digest, and so does a warm
// build; SOURCE_DATE_EPOCH does the same as --timestamp.
TEST(BuildInputs, ATimestampMakesBuildsReproducible) {
  TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "ARG SOURCE_DATE_EPOCH\n"
                "COPY data /data\n"
                "RUN echo built at ${SOURCE_DATE_EPOCH:-none} > /built && "
                "mkdir /made\n"
                "ENV A=1\n");
  context.write("data", "payload\n");
  const auto images = image_ids();
  // Builds the argv as env NO_COLOR=1, then any environment assignments, then the binary with
  // options, tag and context. For example, tag :5 runs "env NO_COLOR=1 SOURCE_DATE_EPOCH=0 <build>
  // build --no-tui --no-cache -t localhost/e2e-ts:5 <context>".
  const auto build = [&](const std::string& tag,
                         const std::vector<std::string>& environment,
                         const std::vector<std::string>& options) {
    std::vector<std::string> argv{"env", "NO_COLOR=1"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {env("ORVANE_BUILD"), "build", "--no-tui"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-t", tag, context.path().string()});
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return digests(tag);
  };
  const auto cold1 =
      build("localhost/e2e-ts:1", {}, {"--no-cache", "--timestamp", "0"});
  const auto cold2 =
      build("localhost/e2e-ts:2", {}, {"--no-cache", "--timestamp", "0"});
  // Two --no-cache builds with the same timestamp must give identical layer and config digests.
  EXPECT_EQ(cold1, cold2);
  // Fills the cache, then takes the image from it.
  EXPECT_EQ(build("localhost/e2e-ts:3", {}, {"--timestamp", "0"}), cold1);
  EXPECT_EQ(build("localhost/e2e-ts:4", {}, {"--timestamp", "0"}), cold1);
  const auto dated = inspect_image("localhost/e2e-ts:1");
  // Timestamp 0 is the Unix epoch, written into the image's created field.
  EXPECT_EQ(dated["OCIv1"].value("created", ""), "1970-01-01T00:00:00Z");

  // SOURCE_DATE_EPOCH: the default timestamp, and a build argument.
  const auto from_env = build("localhost/e2e-ts:5",
                              {"SOURCE_DATE_EPOCH=0"}, {"--no-cache"});
  EXPECT_NE(from_env, cold1);  // /built says "built at 0", not "none"
  // An explicit --timestamp 0 plus the build argument matches the environment-only build. So
  // SOURCE_DATE_EPOCH in the environment acts as both the timestamp and the ARG value.
  EXPECT_EQ(build("localhost/e2e-ts:6", {},
                  {"--no-cache", "--timestamp", "0", "--build-arg",
                   "SOURCE_DATE_EPOCH=0"}),
            from_env);
  // Without a timestamp builds differ in their dates.
  EXPECT_NE(build("localhost/e2e-ts:7", {}, {"--no-cache"}), cold1);
  remove_images_since(images);
}

// --network none cuts RUN steps off unless a step asks for the host's.
TEST(BuildInputs, TheNetworkOptionIsTheDefaultOfRunSteps) {
  TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "RUN ls /sys/class/net > /default-net\n"
                "RUN --network=host ls /sys/class/net > /host-net\n"
                "RUN cat /default-net /host-net\n");
  const auto images = image_ids();
  // SPDLOG_LEVEL=trace makes the buildah invocations appear in stderr, which is the only place the
  // requested network can be seen.
  const auto r = run_process({"env", "NO_COLOR=1", "SPDLOG_LEVEL=trace",
                              env("ORVANE_BUILD"), "build", "--no-tui",
                              "--no-cache", "--network", "none",
                              context.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Chroot isolation shares the host's network whatever buildah is told, so
  // the trace log shows what it was told.
  EXPECT_TRUE(contains(r.err, R"(["run", "--network", "none",)")) << r.err;
  EXPECT_TRUE(contains(r.err, R"(["run", "--network", "host",)")) << r.err;
  // "bridge" is not an accepted value and is refused with exit code 2 before any build.
  const auto bad = run_process({env("ORVANE_BUILD"), "build", "--network",
                                "bridge", context.path().string()});
  EXPECT_EQ(bad.exit_code, 2) << bad.err;
  remove_images_since(images);
}

// Every path under `root`, as snapshot_rootfs describes an image's.
FsSnapshot snapshot_dir(const fs::path& root) {
  FsSnapshot out;
  // find prints one tab-separated record per entry: path relative to root, type letter, octal
  // mode, uid, gid, and symlink target. -mindepth 1 leaves out root itself.
  const auto listed = run_process(
      {"find", root.string(), "-mindepth", "1", "-printf",
       "%P\\t%y\\t%m\\t%U\\t%G\\t%l\\n"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string path, type, mode, uid, gid, link;
    std::getline(fields, path, '\t');
    std::getline(fields, type, '\t');
    std::getline(fields, mode, '\t');
    std::getline(fields, uid, '\t');
    std::getline(fields, gid, '\t');
    std::getline(fields, link, '\t');
    FsEntry entry;
    entry.type = type[0];
    // The mode is octal text, so "750" becomes 488.
    entry.mode = static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8));
    entry.uid = static_cast<std::uint32_t>(std::stoul(uid));
    entry.gid = static_cast<std::uint32_t>(std::stoul(gid));
    // Only regular files carry content and size. A symlink stores its target as content. Other
    // types keep just type, mode and owner.
    if (entry.type == 'f') {
      std::ifstream in(root / path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      entry.content = content.str();
      entry.size = entry.content.size();
    } else if (entry.type == 'l') {
      entry.content = link;
    }
    // Keys get a leading "/" so they line up with the paths in snapshot_rootfs.
    out["/" + path] = entry;
  }
  return out;
}

// -o DIR and --output type=tar write the files of the image built, and a
// directory that holds something is refused before the build.
TEST(BuildInputs, OutputsHoldTheImagesFiles) {
  TempDir context;
  context.write("Dockerfile",
                "FROM localhost/busybox\n"
                "RUN mkdir -p /app && echo hi > /app/hello && "
                "ln -s /etc/passwd /app/link && chmod 0750 /app\n");
  TempDir out;
  const std::string tag = "localhost/e2e-output:1";
  const auto images = image_ids();
  const auto local = out.path() / "rootfs";
  const auto built = run_process(
      {"env", "NO_COLOR=1", env("ORVANE_BUILD"), "build", "--no-tui", "-t",
       tag, "-o", local.string(), context.path().string()});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  auto image = snapshot_rootfs(tag);
  // An empty string from fs_differences means the exported tree matches the image's filesystem.
  EXPECT_EQ(fs_differences(snapshot_dir(local), image), "");

  const auto tar = out.path() / "rootfs.tar";
  const auto tarred = run_process(
      {"env", "NO_COLOR=1", env("ORVANE_BUILD"), "build", "--no-tui",
       "--output", "type=tar,dest=" + tar.string(), context.path().string()});
  ASSERT_EQ(tarred.exit_code, 0) << tarred.out << tarred.err;
  fs::create_directories(out.path() / "untarred");
  // -p and --numeric-owner keep modes and raw uid/gid, which the snapshot comparison checks.
  ASSERT_EQ(run_process({"tar", "-C", (out.path() / "untarred").string(),
                         "--numeric-owner", "-xpf", tar.string()})
                .exit_code,
            0);
  EXPECT_EQ(fs_differences(snapshot_dir(out.path() / "untarred"), image), "");

  // Standard output holds the archive alone.
  const auto to_stdout = run_process(
      {"sh", "-c",
       "\"$0\" build --no-tui -o - \"$1\" | tar -tf - | grep -x ./app/hello",
       env("ORVANE_BUILD"), context.path().string()});
  // sh -c passes the build binary as $0 and the context as $1. The pipeline's status is grep's,
  // which is 0 only if tar could list the stream and ./app/hello is one whole line of that
  // listing.
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.out << to_stdout.err;

  // The directory still holds the first build's files, so a plain -o to it must fail with exit 1
  // and point at overwrite=true.
  const auto refused = run_process({env("ORVANE_BUILD"), "build", "--no-tui",
                                    "-o", local.string(),
                                    context.path().string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(contains(refused.err, "overwrite=true")) << refused.err;
  // The long form with overwrite=true is accepted for the same non-empty directory.
  const auto replaced = run_process(
      {env("ORVANE_BUILD"), "build", "--no-tui", "-o",
       "type=local,dest=" + local.string() + ",overwrite=true",
       context.path().string()});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.out << replaced.err;
  remove_images_since(images);
}

// --build-context: an image as FROM, a directory for COPY --from and
// RUN --mount=from, read through its own ignore file and confined to it.
TEST(BuildInputs, NamedContextsServeFromCopyAndMounts) {
  // private.txt sits beside libs, outside it, so the ../private.txt copy names a real file. Its
  // refusal can only come from leaving the named context.
  TempDir outside;
  const auto libs = outside.path() / "libs";
  fs::create_directories(libs);
  outside.write("libs/a.txt", "from-libs\n");
  outside.write("libs/ignored.txt", "x\n");
  outside.write("libs/.dockerignore", "ignored.txt\n");
  outside.write("private.txt", "no\n");
  TempDir context;
  // "base" resolves through --build-context to the busybox image, and "libs" to the directory.
  // Both COPY --from and the RUN mount read libs.
  context.write("Dockerfile",
                "FROM base\n"
                "COPY --from=libs a.txt /a.txt\n"
                "COPY --from=libs . /all/\n"
                "RUN --mount=from=libs,target=/l cat /l/a.txt > /mounted\n"
                "RUN test ! -e /all/ignored.txt && cat /a.txt /mounted\n");
  const auto images = image_ids();
  const auto r = run_process(
      {"env", "NO_COLOR=1", env("ORVANE_BUILD"), "build", "--no-tui",
       "--build-context", "base=docker-image://localhost/busybox",
       "--build-context", "libs=" + libs.string(), "-t",
       "localhost/e2e-contexts:1", context.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto files = snapshot_rootfs("localhost/e2e-contexts:1");
  ASSERT_TRUE(files.contains("/a.txt"));
  EXPECT_EQ(files.at("/a.txt").content, "from-libs\n");
  EXPECT_EQ(files.at("/mounted").content, "from-libs\n");
  // The .dockerignore inside libs applies to the copy of "." from that context, so ignored.txt is
  // left out.
  EXPECT_FALSE(files.contains("/all/ignored.txt"));

  context.write("Dockerfile",
                "FROM localhost/busybox\nCOPY --from=libs ../private.txt /p\n");
  const auto escaping = run_process(
      {"env", "NO_COLOR=1", env("ORVANE_BUILD"), "build", "--no-tui",
       "--build-context", "libs=" + libs.string(), context.path().string()});
  EXPECT_EQ(escaping.exit_code, 1);
  // The refusal must say the path escapes the context, not merely fail with exit 1.
  EXPECT_TRUE(contains(escaping.err, "escapes")) << escaping.err;
  remove_images_since(images);
}

}  // namespace
}  // namespace orvane_e2e
