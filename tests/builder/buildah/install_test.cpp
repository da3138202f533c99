/*
 * Tests BuildahInstaller and the helpers it relies on: the candidate path list, choosing a home
 * directory, parsing "--version" output, comparing versions, install instructions per
 * distribution, error texts, finding and checking an existing binary, remembering a version per
 * file, and walking the search path. fake_buildah writes small shell scripts that answer like
 * buildah. hermetic points home, the search path and both release files into the temp dir, so only
 * the listed candidates are probed and any version record stays inside the test's directory.
 */
#include "builder/buildah/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "builder/file_io.hpp"
#include "builder/log.hpp"
#include "support/buildah_storage.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace orvane_builder::buildah {
namespace {

using Paths = std::vector<std::filesystem::path>;
// Points at the fixture script that the executor tests also use.
const std::string kFakeBuildah =
    ORVANE_SOURCE_DIR "/tests/fixtures/fake-buildah";

using Event = orvane_test::LogLine;
using orvane_test::CapturedLog;

// An executable script in `dir` that prints `version_text` for --version.
std::filesystem::path fake_buildah(const orvane_test::TempDir& dir,
                                   const std::string& name,
                                   const std::string& version_text,
                                   int exit_code = 0) {
  // The script prints version_text on stdout and "some error" on stderr, then exits with
  // exit_code. version_text sits in single quotes, so it must not contain one.
  const auto path =
      dir.write(name, "#!/bin/sh\nprintf '%s\\n' '" + version_text +
                          "'\necho 'some error' >&2\nexit " +
                          std::to_string(exit_code) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Options that keep discovery inside `dir`: no search path, no release files.
InstallerOptions hermetic(const orvane_test::TempDir& dir, Paths candidates) {
  // The version record lives under this home, as the write to home/.orvane/buildah-version further
  // down shows.
  InstallerOptions options;
  options.home = dir.path() / "home";
  options.candidates = std::move(candidates);
  options.search_path = (dir.path() / "empty-path").string();
  options.release_files = {dir.path() / "no-os-release",
                           dir.path() / "no-lsb-release"};
  return options;
}

// With a home, the install dir is <home>/.orvane/bin and its buildah is tried first, then four
// fixed system paths. Without a home, the install dir is /usr/local/lib/orvane and the list starts
// there. The minimum version is 1.28.0.
TEST(BuildahInstaller, CandidatePaths) {
  InstallerOptions with_home;
  with_home.home = "/home/u";
  BuildahInstaller a(with_home);
  EXPECT_EQ(a.install_dir(), "/home/u/.orvane/bin");
  EXPECT_EQ(a.min_version(), "1.28.0");
  EXPECT_EQ(
      a.candidate_paths(),
      (Paths{"/home/u/.orvane/bin/buildah", "/usr/local/lib/orvane/buildah",
             "/usr/bin/buildah", "/usr/local/bin/buildah", "/bin/buildah"}));

  BuildahInstaller b{InstallerOptions{}};
  EXPECT_EQ(b.install_dir(), "/usr/local/lib/orvane");
  EXPECT_EQ(b.candidate_paths(),
            (Paths{"/usr/local/lib/orvane/buildah", "/usr/bin/buildah",
                   "/usr/local/bin/buildah", "/bin/buildah"}));
}

// A non-empty environment value wins. An empty or missing one falls back to the account value, and
// an empty account value gives no home at all.
TEST(BuildahInstaller, HomeDirectoryChoice) {
  struct Case {
    std::optional<std::string_view> env;
    std::optional<std::string_view> account;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"/h", "/acct", "/h"},
      {"", "/acct", "/acct"},
      {std::nullopt, "/acct", "/acct"},
      {std::nullopt, "", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_home_directory(c.env, c.account), c.expected);
  }
}

// nullptr marks output that must fail to parse. The passing rows show the keyword matched in any
// case, a "-dev" suffix kept, and trailing hyphens dropped from "1.2.3---". A single number, a
// missing keyword, empty text and invalid bytes all fail.
TEST(BuildahInstaller, ParseVersion) {
  struct Case {
    const char* output;
    const char* expected;  // nullptr: fails
  };
  const Case cases[] = {
      {"buildah version 1.33.7 (image-spec 1.1.0, runtime-spec 1.1.0)\n",
       "1.33.7"},
      {"  buildah VERSION 1.40.1-dev\n", "1.40.1-dev"},
      {"Version:\t2.0.0--- trailing", nullptr},
      {"version 1.2.3---", "1.2.3"},
      {"buildah version 2", nullptr},
      {"buildah 1.33.7", nullptr},
      {"", nullptr},
      {"\xFF\xFE version", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto v = parse_version(c.output);
    if (c.expected == nullptr) {
      // The message is only evaluated when the assertion fails, that is when v unexpectedly holds
      // a value, so *v is safe to print there.
      ASSERT_FALSE(v.has_value()) << *v;
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().display();
      EXPECT_EQ(*v, c.expected);
    }
  }
  // The error message shows the output with surrounding whitespace and the newline trimmed.
  EXPECT_EQ(
      parse_version("  buildah version 2 \n").error().display(),
      "Failed to parse buildah version output: Could not parse version from: "
      "buildah version 2");
}

// Components compare as numbers: 1.100.0 beats 1.28.0, and a fourth component beats none. The
// shorter "1.28" counts as below "1.28.0". A "-dev" suffix does not block a pass, and leading plus
// signs are accepted. A non-numeric, empty or too-large component makes the check false.
TEST(BuildahInstaller, VersionAtLeast) {
  struct Case {
    const char* found;
    const char* required;
    bool expected;
  };
  const Case cases[] = {
      {"1.28.0", "1.28.0", true},   {"1.28", "1.28.0", false},
      {"1.28.0.1", "1.28.0", true}, {"1.40.1-dev", "1.28.0", true},
      {"1.27.4", "1.28.0", false},  {"1.x.0", "1.28.0", false},
      {"2.0", "1.28.0", true},      {"+1.+29.0", "1.28.0", true},
      {"1..0", "1.28.0", false},    {"4294967296.0", "1.28.0", false},
      {"1.100.0", "1.28.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.found) + " vs " + c.required);
    EXPECT_EQ(version_at_least(c.found, c.required), c.expected);
  }
}

// The os-release ID decides, with quotes and a trailing CR stripped and case ignored, so "Ubuntu"
// selects apt. ID_LIKE is ignored. lsb-release's DISTRIB_ID is used only when os-release is
// missing or has no ID. An unmatched ID, such as opensuse-tumbleweed, or neither file gives the
// general list.
TEST(BuildahInstaller, InstallInstructions) {
  orvane_test::TempDir dir;
  const std::string general =
      "Install buildah using your distribution's package manager.\n"
      "Common commands:\n"
      "- Debian/Ubuntu: sudo apt install buildah\n"
      "- Fedora/RHEL: sudo dnf install buildah\n"
      "- Arch: sudo pacman -S buildah\n"
      "- openSUSE: sudo zypper install buildah";
  struct Case {
    const char* name;
    std::optional<std::string> os_release;
    std::optional<std::string> lsb_release;
    std::string expected;
  };
  const Case cases[] = {
      {"ubuntu quoted",
       "NAME=x\nID_LIKE=arch\nID=\"Ubuntu\"\r\n",
       {},
       "Install with: sudo apt install buildah"},
      {"fedora", "ID=fedora\n", {}, "Install with: sudo dnf install buildah"},
      {"alpine, lsb ignored", "ID=alpine", "DISTRIB_ID=Arch\n",
       "Install with: sudo apk add buildah"},
      {"no exact match", "ID=opensuse-tumbleweed\n", {}, general},
      {"lsb when os-release is missing",
       {},
       "DISTRIB_ID=Arch\n",
       "Install with: sudo pacman -S buildah"},
      {"lsb when os-release has no ID", "NAME=x\n", "DISTRIB_ID=void\n",
       "Install with: sudo xbps-install buildah"},
      {"gentoo",
       "ID=gentoo\n",
       {},
       "Install with: sudo emerge app-containers/buildah"},
      {"suse", "ID=suse\n", {}, "Install with: sudo zypper install buildah"},
      {"neither file", {}, {}, general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing etc before each case keeps a file from one case from leaking into the next.
    std::filesystem::remove_all(dir.path() / "etc");
    ReleaseFiles files{dir.path() / "etc/os-release",
                       dir.path() / "etc/lsb-release"};
    if (c.os_release) {
      dir.write("etc/os-release", *c.os_release);
    }
    if (c.lsb_release) {
      dir.write("etc/lsb-release", *c.lsb_release);
    }
    EXPECT_EQ(install_instructions(files), c.expected);
  }
  // Read afresh each time the message is formatted.
  dir.write("etc/os-release", "ID=debian\n");
  // BuildahMissing stores only the two paths and reads the files each time it is displayed, so
  // rewriting os-release changes the next message.
  const BuildError error = BuildahMissing{dir.path() / "etc/os-release",
                                         dir.path() / "etc/lsb-release"};
  EXPECT_EQ(error.display(),
            "Buildah not found. Install with: sudo apt install buildah");
  dir.write("etc/os-release", "ID=rocky\n");
  EXPECT_EQ(error.display(),
            "Buildah not found. Install with: sudo dnf install buildah");
}

// Each error type's display text, which the installer and executor messages above build on.
TEST(BuildahInstaller, ErrorMessages) {
  struct Case {
    BuildError error;
    const char* expected;
  };
  const Case cases[] = {
      {BuildahTooOld{"1.27.4", "1.28.0"},
       "Buildah version 1.27.4 is below minimum required version 1.28.0"},
      {UnsupportedPlatform{"linux", "s390x"},
       "Unsupported platform: linux/s390x"},
      {DownloadFailed{"x"}, "Download failed: x"},
      {IoError{OsError{2, "No such file or directory"}},
       "IO error: No such file or directory"},
      {BuildahExecutionFailed{"x"}, "Failed to execute buildah: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.expected);
  }
}

// Candidates are tried in list order. A missing path, a directory, a file without exec permission,
// output that does not parse and a non-zero exit are each skipped. The first usable one wins, so
// later is never checked. Each probe logs a trace line, and each rejection a debug line giving the
// reason; for the failing script the reason is its stderr.
TEST(BuildahInstaller, FindExistingSkipsUnusableCandidates) {
  orvane_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a-directory");
  const auto not_executable =
      dir.write("not-executable", "#!/bin/sh\necho version 9.9.9\n");
  const auto garbage = fake_buildah(dir, "garbage", "hello");
  const auto failing =
      fake_buildah(dir, "failing", "buildah version 1.30.0", 2);
  const auto good = fake_buildah(dir, "good", "buildah version 1.30.0");
  const auto later = fake_buildah(dir, "later", "buildah version 1.31.0");
  const auto a_dir = dir.path() / "a-directory";
  const auto missing = dir.path() / "missing";

  CapturedLog log;
  BuildahInstaller installer(hermetic(
      dir, {missing, a_dir, not_executable, garbage, failing, good, later}));
  const auto found = installer.find_existing();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, good);
  EXPECT_EQ(found->version, "1.30.0");

  const auto checking = [](const std::filesystem::path& p) {
    return Event{log::Level::trace, "Checking for buildah at: " + p.string()};
  };
  const std::vector<Event> expected = {
      checking(missing),
      checking(a_dir),
      checking(not_executable),
      {log::Level::debug,
       "Found buildah at " + not_executable.string() +
           " but couldn't get version: Failed to execute buildah: "
           "Permission denied"},
      checking(garbage),
      {log::Level::debug,
       "Found buildah at " + garbage.string() +
           " but couldn't get version: Failed to parse buildah version "
           "output: Could not parse version from: hello"},
      checking(failing),
      {log::Level::debug,
       "Found buildah at " + failing.string() +
           " but couldn't get version: Failed to execute buildah: "
           "buildah --version failed: some error"},
      checking(good),
      {log::Level::debug,
       "Found buildah at " + good.string() + " (version 1.30.0)"},
  };
  EXPECT_EQ(log.lines(log::kInstall), expected);
}

// ensure uses the first usable candidate and does not go on to a newer one. With old listed first
// it fails with BuildahTooOld and a warning, while newer listed first succeeds with an info line.
// No candidates gives BuildahMissing with only one warning.
TEST(BuildahInstaller, EnsureChecksTheMinimum) {
  orvane_test::TempDir dir;
  const auto old = fake_buildah(dir, "old", "buildah version 1.27.4");
  const auto newer = fake_buildah(dir, "newer", "buildah version 1.33.7");
  {
    CapturedLog log;
    const auto result = BuildahInstaller(hermetic(dir, {old, newer})).ensure();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        result.error().display(),
        "Buildah version 1.27.4 is below minimum required version 1.28.0");
    EXPECT_EQ(
        log.lines(log::kInstall).back(),
        (Event{log::Level::warn,
               "Found buildah 1.27.4 but minimum required version is 1.28.0"}));
  }
  {
    CapturedLog log;
    const auto result = BuildahInstaller(hermetic(dir, {newer, old})).ensure();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->version, "1.33.7");
    EXPECT_EQ(
        log.lines(log::kInstall).back(),
        (Event{log::Level::info, "Using buildah 1.33.7 at " + newer.string()}));
  }
  {
    CapturedLog log;
    const auto result = BuildahInstaller(hermetic(dir, {})).ensure();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<BuildahMissing>());
    EXPECT_TRUE(result.error().display().starts_with(
        "Buildah not found. Install buildah using your distribution's package "
        "manager.\n"));
    EXPECT_EQ(log.lines(log::kInstall),
              (std::vector<Event>{
                  {log::Level::warn, "Buildah not found on system"}}));
  }
}

// A settled file's version is asked once; any change to the file, or a
// file changed too recently to tell changes apart, is asked again.
TEST(BuildahInstaller, RemembersTheVersionOfAnUnchangedFile) {
  // The script appends a line to asked on each run, so times_asked counts how often it really ran.
  orvane_test::TempDir dir;
  const auto asked = dir.path() / "asked";
  const auto path =
      dir.write("buildah", "#!/bin/sh\necho x >> '" + asked.string() +
                               "'\necho 'buildah version 1.33.7'\n");
  ::chmod(path.c_str(), 0755);
  const auto times_asked = [&] {
    const auto text = read_text_file(asked);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  auto options = hermetic(dir, {path});
  const auto version = [&] {
    const auto found = BuildahInstaller(options).ensure();
    return found ? found->version : found.error().display();
  };

  EXPECT_EQ(version(), "1.33.7");
  EXPECT_EQ(version(), "1.33.7");
  // The script has only just been written, so it counts as too fresh to trust and both calls run
  // it.
  EXPECT_EQ(times_asked(), 2);  // just written: not remembered

  // A zero settle time makes the file count as settled at once. The first call runs it and records
  // the version, and the next two reuse the record, so the count goes from 2 to 3.
  options.settled_after = std::chrono::seconds{0};
  EXPECT_EQ(version(), "1.33.7");
  EXPECT_EQ(version(), "1.33.7");
  EXPECT_EQ(version(), "1.33.7");
  EXPECT_EQ(times_asked(), 3);

  ::chmod(path.c_str(), 0700);  // a new ctime
  EXPECT_EQ(version(), "1.33.7");
  EXPECT_EQ(times_asked(), 4);

  // A damaged record is asked past.
  dir.write("home/.orvane/buildah-version", "{\"path\": 1");
  EXPECT_EQ(version(), "1.33.7");
  EXPECT_EQ(times_asked(), 5);
  EXPECT_EQ(version(), "1.33.7");
  EXPECT_EQ(times_asked(), 5);
}

// find_in_path splits the search path on ':' and checks each entry itself. early/buildah lacks
// exec permission, so the lookup passes it and takes bin's copy. With only the unusable entry, or
// a missing directory, it returns nullopt.
TEST(BuildahInstaller, SearchPathLookup) {
  orvane_test::TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto buildah =
      fake_buildah(dir, "bin/buildah", "buildah version 1.29.0");
  const auto link = [&](const char* name, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, bin / name);
  };

  // The search path is walked here: no `which`, no shell. An entry holding
  // a file that cannot run is passed over, as a shell would.
  const auto early = dir.path() / "early";
  dir.write("early/buildah", "not executable\n");
  const std::string path = early.string() + ":" + bin.string();
  EXPECT_EQ(find_in_path("buildah", path), buildah.string());
  EXPECT_EQ(find_in_path("buildah", early.string()), std::nullopt);
  EXPECT_EQ(find_in_path("buildah", (dir.path() / "none").string()),
            std::nullopt);
  // A `which` or `sh` that would answer otherwise is never asked.
  const auto other = fake_buildah(dir, "which-answer", "");
  // This `which` would name a different file. Getting bin/buildah back shows that neither it nor
  // the linked sh was used.
  dir.write("bin/which", "#!/bin/sh\necho '" + other.string() + "'\n");
  ::chmod((bin / "which").c_str(), 0755);
  link("sh", "/bin/sh");
  EXPECT_EQ(find_in_path("buildah", bin.string()), buildah.string());

  // Found in PATH but unusable: nothing.
  CapturedLog log;
  // With no candidates, discovery falls back to the search path and logs "Found buildah in PATH".
  // When that binary's output no longer parses, find_existing returns nullopt and logs why at
  // debug level.
  auto options = hermetic(dir, {});
  options.search_path = bin.string();
  EXPECT_EQ(BuildahInstaller(options).find_existing()->path, buildah);
  EXPECT_EQ(
      log.lines(log::kInstall).back(),
      (Event{log::Level::debug, "Found buildah in PATH at " + buildah.string() +
                                   " (version 1.29.0)"}));
  std::filesystem::remove(buildah);
  fake_buildah(dir, "bin/buildah", "no number here");
  EXPECT_EQ(BuildahInstaller(options).find_existing(), std::nullopt);
  EXPECT_EQ(log.lines(log::kInstall).back().level, log::Level::debug);
  EXPECT_TRUE(log.lines(log::kInstall).back().message.starts_with(
      "Found buildah in PATH at " + buildah.string() +
      " but couldn't get version: "));
}

// The fixture answers 1.33.7 unless FAKE_BUILDAH_VERSION supplies other text. get_version returns
// 1.27.0 as it is, without checking it against the minimum.
TEST(BuildahInstaller, FakeBuildahFixtureAnswersVersion) {
  orvane_test::TempDir dir;
  BuildahInstaller installer(hermetic(dir, {kFakeBuildah}));
  EXPECT_EQ(installer.get_version(kFakeBuildah).value(), "1.33.7");
  ::setenv("FAKE_BUILDAH_VERSION", "buildah version 1.27.0", 1);
  EXPECT_EQ(installer.get_version(kFakeBuildah).value(), "1.27.0");
  ::unsetenv("FAKE_BUILDAH_VERSION");
}

// Needs a real buildah. The version ensure finds must meet the minimum and match what get_version
// reads straight from the installed path.
TEST(BuildahInstaller, RealBuildah) {
  const auto installed = orvane_test::installed_buildah();
  if (!installed) {
    GTEST_SKIP() << "buildah is not installed";
  }
  const auto result = BuildahInstaller().ensure();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(version_at_least(result->version, "1.28.0"));
  EXPECT_EQ(BuildahInstaller().get_version(*installed).value(),
            result->version);
}

}  // namespace
}  // namespace orvane_builder::buildah
