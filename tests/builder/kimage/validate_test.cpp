/*
 * Checks that KImagefile parsing and step validation stop at the first broken rule and report it
 * in a fixed text. Whole documents go through parse_kimagefile, and their error display is
 * compared exactly, so each case pins the order of checks: the version before the mode, the mode
 * count before any step, stage names before stage contents, and a stage's base/build before its
 * steps. Single steps go through validate_step, which shows the order among option checks. Valid
 * files show that steps a mode does not use are not checked.
 */
#include "builder/kimage/validate.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::kimage {
namespace {

// Each document also breaks a later rule, so only the earliest message may appear. For example,
// "version before anything" has version "2" and no mode at all, yet reports only the version.
TEST(ParseKImagefile, ReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* display;
  };
  // The "three modes" document writes build first, but the message lists stages, base, build, so
  // the mode list follows a fixed order and not document order. Step numbers in messages count
  // from 1, as step 2 of "two instruction types" shows. A read error carries a different prefix
  // and a line and column.
  const Case cases[] = {
      {"version before anything", "version: \"2\"\n",
       "KImagefile validation error: unsupported version '2', only version "
       "\"1\" is supported"},
      {"no mode", "version: 1\n",
       "KImagefile validation error: exactly one of 'runtime', 'wasm', "
       "'stages', "
       "'base', or 'build' must be set, but none were found"},
      {"two modes", "runtime: node20\nbase: alpine\n",
       "KImagefile validation error: exactly one of 'runtime', 'wasm', "
       "'stages', "
       "'base', or 'build' must be set, but multiple were found: runtime, "
       "base"},
      {"three modes", "build: ./b\nbase: a\nstages: {}\n",
       "KImagefile validation error: exactly one of 'runtime', 'wasm', "
       "'stages', "
       "'base', or 'build' must be set, but multiple were found: stages, base, "
       "build"},
      {"two instruction types",
       "base: a\nsteps:\n- run: x\n- run: y\n  copy: z\n",
       "KImagefile validation error: step 2: step must have exactly one "
       "instruction "
       "type, but multiple were found: run, copy"},
      {"empty step in a stage",
       "stages:\n  builder:\n    base: a\n    steps:\n    - {}\n",
       "KImagefile validation error: stage 'builder', step 1: step must have "
       "exactly "
       "one instruction type (run, copy, add, env, workdir, user), but none "
       "were found"},
      {"stage with an empty name", "stages:\n  :\n    base: x\n",
       "KImagefile validation error: stage names must not be empty"},
      {"stage with a blank name", "stages:\n  ' ':\n    base: x\n",
       "KImagefile validation error: stage names must not be empty"},
      {"stage without base", "stages:\n  a:\n    user: x\n",
       "KImagefile validation error: stage 'a': exactly one of 'base' or "
       "'build' must "
       "be set, but neither was found"},
      {"stage with base and broken steps",
       "stages:\n  a:\n    base: x\n    build: ./y\n"
       "    steps: [{}]\n",
       "KImagefile validation error: stage 'a': 'base' and 'build' are "
       "mutually "
       "exclusive, but both were set"},
      {"earlier stage's step first",
       "stages:\n  a:\n    base: x\n    steps: [{}]\n  b: {}\n",
       "KImagefile validation error: stage 'a', step 1: step must have exactly "
       "one "
       "instruction type (run, copy, add, env, workdir, user), but none were "
       "found"},
      {"read error", "base: a\nsteps: ~\n",
       "KImagefile parse error: steps: invalid type: null, expected a sequence "
       "at line 2 "
       "column 8"},
  };
  // ASSERT_FALSE ends the case on success, so error() is never reached on a value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = parse_kimagefile(c.yaml);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().display(), c.display);
  }
}

// Each mode is accepted alone. The build document carries a run step with a 'to' field and still
// passes. The last document shows that an empty env map counts as a step's one instruction.
TEST(ParseKImagefile, AcceptsEachModeAndSkipsStepsItDoesNotUse) {
  for (const char* yaml : {
           "runtime: node20\nsteps: []\n",
           "wasm: {}\n",
           "stages: {}\n",
           "build: ./base\nsteps:\n- run: x\n  to: /ignored\n",
           "version: 1\nbase: a\nsteps:\n- env: {}\n",
       }) {
    SCOPED_TRACE(yaml);
    const auto image = parse_kimagefile(yaml);
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a parsed image.
    EXPECT_TRUE(image.has_value()) << image.error().display();
  }
}

// Each step breaks two option rules, so the expected message shows which rule validate_step checks
// first.
TEST(ValidateStep, OptionsMustFitTheInstructionType) {
  // This copy step has no 'to' and does have a cache, yet the expected message is about 'to', so
  // the missing target is checked before cache placement.
  KStep copy_without_to;
  copy_without_to.copy = KCopySources{KCopySources::Single{"a"}};
  copy_without_to.cache = {KCacheMount{"/c", {}, {}, false}};
  // The copy keeps the cache mount. Swapping copy for add and setting 'to' leaves the cache as
  // this step's only fault.
  KStep add_with_cache = copy_without_to;
  add_with_cache.copy.reset();
  add_with_cache.add = KCopySources{KCopySources::Single{"a"}};
  add_with_cache.to = "/x";
  KStep workdir_with_cache_and_from;
  workdir_with_cache_and_from.workdir = "/w";
  workdir_with_cache_and_from.cache = copy_without_to.cache;
  workdir_with_cache_and_from.from = "b";
  KStep run_with_owner_and_chmod;
  run_with_owner_and_chmod.run = KCommand{KCommand::Shell{"x"}};
  run_with_owner_and_chmod.owner = "1";
  run_with_owner_and_chmod.chmod = "644";
  KStep user_with_chmod;
  user_with_chmod.user = "u";
  user_with_chmod.chmod = "644";
  KStep env_with_from;
  env_with_from.env = StringMap{};
  env_with_from.from = "b";

  struct Case {
    const char* name;
    KStep step;
    std::optional<std::string_view> stage;
    const char* message;
  };
  // validate_step gets index 2 and every message says step 3, so the index is zero-based and shown
  // one-based. A stage name adds the "stage 's'," prefix.
  const Case cases[] = {
      {"missing to before cache", copy_without_to, std::nullopt,
       "step 3: 'copy' step must have a 'to' field"},
      {"cache on add", add_with_cache, "s",
       "stage 's', step 3: 'cache' is only valid on 'run' "
       "steps, not 'add'"},
      {"cache before from", workdir_with_cache_and_from, std::nullopt,
       "step 3: 'cache' is only valid on 'run' steps, not 'workdir'"},
      {"owner before chmod", run_with_owner_and_chmod, std::nullopt,
       "step 3: 'owner' is only valid on 'copy'/'add' steps, not 'run'"},
      {"chmod", user_with_chmod, std::nullopt,
       "step 3: 'chmod' is only valid on 'copy'/'add' steps, not 'user'"},
      {"from", env_with_from, std::nullopt,
       "step 3: 'from' is only valid on 'copy'/'add' steps, not 'env'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_step(c.step, 2, c.stage);
    ASSERT_FALSE(result.has_value());
    // Checks the error kind first, so get_if below cannot return null.
    ASSERT_TRUE(result.error().is<KImagefileValidation>());
    EXPECT_EQ(result.error().get_if<KImagefileValidation>()->message,
              c.message);
  }
  // After its cache is cleared, add_with_cache becomes an add step with from, owner and chmod, all
  // allowed on add. Index 0 with no stage must pass.
  KStep copy_with_everything = add_with_cache;
  copy_with_everything.cache.clear();
  copy_with_everything.from = "b";
  copy_with_everything.owner = "1";
  copy_with_everything.chmod = "644";
  EXPECT_TRUE(validate_step(copy_with_everything, 0).has_value());
}

}  // namespace
}  // namespace orvane_builder::kimage
