/*
 * Tests StepMounts::prepare, which turns a RUN step's secret and SSH mounts, plus the given secret
 * values and agent sockets, into buildah run options. Secrets are written as files in a private
 * directory that exists only as long as the StepMounts object holding it. The helpers read a file
 * back and report its permission bits.
 */
#include "builder/image_build/step_mounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace orvane_builder::image_build {
namespace {

namespace df = dockerfile;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Masks st_mode with 07777 to keep only the permission, setuid, setgid and sticky bits, so
// file-type bits don't spoil comparisons such as 0700. A failed stat is reported, and the bits of
// the zeroed struct are still returned.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StepMounts, SecretsLiveInAPrivateDirectoryForTheStepOnly) {
  // Secret files are named by their position, 0 and 1. The first has an empty target, so it is
  // mounted at /run/secrets/npm with mode 0400. The second takes mode 0440 and owner 1000 from its
  // declaration and is mounted at its own target.
  df::RunMount::Secret npm{"", "npm", true};
  df::RunMount::Secret key{"/root/.ssh/key", "key", false, 0440, 1000, 1000};
  std::filesystem::path dir;
  {
    auto mounts = StepMounts::prepare({npm, key}, {},
                                      {{"npm", "t0ken\n"}, {"key", "k"}}, {});
    ASSERT_TRUE(mounts.has_value()) << mounts.error().display();
    ASSERT_TRUE(mounts->directory().has_value());
    dir = *mounts->directory();
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(read_file(dir / "0"), "t0ken\n");
    EXPECT_EQ(mode_of(dir / "0"), 0400);
    EXPECT_EQ(mode_of(dir / "1"), 0440);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000U);
    EXPECT_EQ(mounts->run_options(),
              (std::vector<std::string>{
                  "--mount=type=bind,src=" + (dir / "0").string() +
                      ",dst=/run/secrets/npm,ro",
                  "--mount=type=bind,src=" + (dir / "1").string() +
                      ",dst=/root/.ssh/key,ro"}));
    // Moving hands the directory on; it still goes only once.
    StepMounts moved = std::move(*mounts);
    // The moved-from object no longer owns the directory, so it still exists here. It is removed
    // once, when the block ends, which the check after the block confirms.
    EXPECT_TRUE(std::filesystem::exists(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A missing required secret fails with an error naming its id. A required SSH mount with no id
// reports the id 'default'. Optional inputs that are absent add no options, and when no secret
// file is written there is no directory.
TEST(StepMounts, MissingRequiredInputsFailNamingTheIdOthersAreLeftOut) {
  const auto secret = StepMounts::prepare(
      {df::RunMount::Secret{"", "given", true},
       df::RunMount::Secret{"", "npm_token", true}},
      {}, {{"given", "v"}}, {});
  ASSERT_FALSE(secret.has_value());
  EXPECT_NE(secret.error().display().find("secret 'npm_token' is required"),
            std::string::npos)
      << secret.error().display();

  const auto agent =
      StepMounts::prepare({}, {df::RunMount::Ssh{"", std::nullopt, true}}, {},
                          {});
  ASSERT_FALSE(agent.has_value());
  EXPECT_NE(agent.error().display().find("SSH agent 'default'"),
            std::string::npos);

  // Of the two optional SSH mounts, only the one without an id finds a socket, under 'default'.
  // Its target, /agent, becomes both the bind destination and the value of SSH_AUTH_SOCK.
  const auto optional = StepMounts::prepare(
      {df::RunMount::Secret{"", "absent", false}},
      {df::RunMount::Ssh{"", std::string("gh"), false},
       df::RunMount::Ssh{"/agent", std::nullopt, false}},
      {}, {{"default", "/tmp/a.sock"}});
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->directory().has_value());
  EXPECT_EQ(optional->run_options(),
            (std::vector<std::string>{
                "--mount=type=bind,src=/tmp/a.sock,dst=/agent", "--env",
                "SSH_AUTH_SOCK=/agent"}));
}

// secret_target uses /run/secrets/<id> when the target is empty, puts a relative target under
// /run/secrets, and keeps an absolute target as given. ssh_target numbers the default agent path
// by its index argument, so 1 gives ssh_agent.1.
TEST(StepMounts, DefaultTargets) {
  EXPECT_EQ(secret_target({"", "npm"}), "/run/secrets/npm");
  EXPECT_EQ(secret_target({"cfg/npmrc", "npm"}), "/run/secrets/cfg/npmrc");
  EXPECT_EQ(secret_target({"/root/.npmrc", "npm"}), "/root/.npmrc");
  EXPECT_EQ(ssh_target({"", std::nullopt}, 1), "/run/buildkit/ssh_agent.1");
}

}  // namespace
}  // namespace orvane_builder::image_build
