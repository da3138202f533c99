// Builds killed outright: SIGKILL to the whole process group (orvane-build
// and the buildah it runs, as when a CI job is cancelled) while buildah runs
// a step (one a base image's ONBUILD trigger adds too), copies, commits a
// stage or a cache entry, or tags. The next build
// on the storage says in one INFO line that it removed what the dead build
// left, succeeds, and afterwards the storage holds no container and no
// image beyond the result and the layer cache's complete entries.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"
#include "support/temp_dir.hpp"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
using orvane_test::TempDir;

// The whole of a small /proc file; empty when it cannot be read.
std::string read_proc(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The argument vectors of the live (not zombie) processes of `group`.
std::vector<std::vector<std::string>> group_processes(pid_t group) {
  std::vector<std::vector<std::string>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_proc(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    long pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp != group || state == "Z") {
      continue;
    }
    const std::string cmdline = read_proc(entry.path() / "cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < cmdline.size();) {
      const auto end = cmdline.find('\0', at);
      argv.push_back(cmdline.substr(at, end == std::string::npos
                                            ? std::string::npos
                                            : end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    out.push_back(std::move(argv));
  }
  return out;
}

// Whether a process of group `group` runs `buildah <subcommand> …`, the
// real one or the test's wrapper script (`/bin/sh …/buildah …`).
bool buildah_running(pid_t group, const std::string& subcommand) {
  for (const auto& argv : group_processes(group)) {
    for (std::size_t i = 0; i < std::min<std::size_t>(argv.size(), 2); ++i) {
      if (argv[i].ends_with("buildah") &&
          std::find(argv.begin() + static_cast<long>(i) + 1, argv.end(),
                    subcommand) != argv.end()) {
        return true;
      }
    }
  }
  return false;
}

// Waits (bounded) until no live process of `group` is left; the killed
// ones may stay zombies when nothing reaps them.
void wait_for_group_gone(pid_t group) {
  for (int i = 0; i < 6000 && !group_processes(group).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(group_processes(group).empty())
      << "the killed build's processes linger";
}

TEST(Crashes, TheNextBuildRemovesWhatAKilledBuildLeft) {
  struct Case {
    const char* name;
    const char* dockerfile;
    const char* subcommand;  // killed while buildah runs it
    bool cache = false;      // else --no-cache
    std::vector<std::string> tags = {};
  };
  // Two stages, so that a killed build has committed or is committing an
  // image of its own and holds a working container.
  const Case cases[] = {
      {"RUN",
       "FROM localhost/busybox AS first\nRUN echo one > /one\n"
       "FROM first\nRUN echo started && sleep 5\n",
       "run"},
      // A pattern: buildah copies it (a plain COPY is copied in-process).
      {"COPY",
       "FROM localhost/busybox AS first\nRUN echo one > /one\n"
       "FROM first\nCOPY bi[g] /big\n",
       "copy"},
      {"commit",
       "FROM localhost/busybox AS first\nCOPY big /big\n"
       "FROM first\nRUN echo two > /two\n",
       "commit"},
      // The copy of a base without its ONBUILD triggers goes too.
      {"ONBUILD trigger", "FROM localhost/e2e-crash-onbuild\nRUN true\n",
       "run"},
      // An untagged result is committed under its cache entry's name.
      {"cache commit", "FROM localhost/busybox\nCOPY big /big\n", "commit",
       true},
      // The result is complete under its first name; the other names and
      // the cache entry's come with the tag, which is too quick to catch,
      // so a wrapper holds it back.
      {"tag",
       "FROM localhost/busybox\nRUN echo one > /one\n",
       "tag",
       true,
       {"localhost/e2e-crash:killed", "localhost/e2e-crash:killed-too"}},
  };
  const BuildahWrapper wrapper(
      "for arg; do [ \"$arg\" = tag ] && sleep 60; done");
  {
    TempDir base;
    base.write("Dockerfile",
               "FROM localhost/busybox\n"
               "ONBUILD RUN echo started && sleep 5\n");
    const auto built =
        buildah({"bud", "--layers=false", "--format", "docker", "-t",
                 "localhost/e2e-crash-onbuild", base.path().string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir context;
    context.write("Dockerfile", c.dockerfile);
    // Large enough that copying and committing it take a while.
    write_mib_file(context.path() / "big", 64);
    const auto containers_before = container_ids();
    const auto images_before = image_ids();

    // Its files on the host go to a temporary directory of its own.
    TempDir temp;
    // setsid makes the build the leader of a process group of its own.
    std::vector<std::string> killed_argv{"env", wrapper.home_env(),
                                         "TMPDIR=" + temp.path().string(),
                                         "setsid",
                                         env("ORVANE_BUILD"), "build",
                                         "--no-tui", context.path().string()};
    if (!c.cache) {
      killed_argv.insert(killed_argv.end() - 1, "--no-cache");
    }
    for (const auto& name : c.tags) {
      killed_argv.insert(killed_argv.end() - 1, {"-t", name});
    }
    RunningProcess build(killed_argv);
    ASSERT_TRUE(build.started());
    ASSERT_TRUE(build.wait_until(
        [&] { return buildah_running(build.pid(), c.subcommand); }))
        << "buildah " << c.subcommand << " was never seen";
    ::kill(-build.pid(), SIGKILL);
    const auto killed = build.finish();
    EXPECT_EQ(killed.exit_code, -1);
    wait_for_group_gone(build.pid());

    const std::string tag = "localhost/e2e-crash";
    auto argv = our_build_command();
    argv.insert(argv.end(), {"-t", tag, context.path().string()});
    const auto rerun = run_process(argv);
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    const auto removed = rerun.err.find(
        "Removed what 1 build whose process is gone left behind: ");
    ASSERT_NE(removed, std::string::npos) << rerun.err;
    std::cout << "killed during " << c.name << ": "
              << rerun.err.substr(removed,
                                  rerun.err.find('\n', removed) - removed)
              << "\n";
    const auto result = inspect_image(tag);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(container_ids(), containers_before);
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("orvane-build-"))
          << entry.path();
    }
    for (const auto& name : c.tags) {
      (void)buildah({"rmi", name});  // the user's to keep
    }
    std::string id = result.value("FromImageID", "");
    if (id.starts_with("sha256:")) {
      id.erase(0, 7);
    }
    EXPECT_EQ(garbage_since(images_before, {id}), std::set<std::string>{});
    buildah({"rmi", tag});
    prune_cache();
  }
  buildah({"rmi", "localhost/e2e-crash-onbuild"});
}

}  // namespace
}  // namespace orvane_e2e
