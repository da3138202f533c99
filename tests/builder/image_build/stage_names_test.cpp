/*
 * Tests expand_stage_names, which expands global ARGs in the AS names of a parsed Dockerfile's
 * stages. A given build argument takes precedence over the ARG default, as the second case shows.
 */
#include "builder/image_build/stage_names.hpp"

#include <gtest/gtest.h>

namespace orvane_builder::image_build {
namespace {

// The names are read back from file->stages after the call, so the test relies on the expansion
// changing the parsed file itself; a stage without AS reads as empty. The cases cover
// ${NAME:-fallback} for an ARG without a default, a name starting with a digit being rejected, and
// a duplicate found without regard to case, since 'Build' and the expanded 'build' clash.
TEST(ExpandStageNames, GlobalArgsNameStages) {
  struct Case {
    const char* text;
    StringMap build_args;
    std::vector<std::string> names;  // or the error display
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"ARG NAME=first\nFROM a AS ${NAME}\nFROM ${NAME}\n", {}, {"first", ""}},
      {"ARG NAME=first\nFROM a AS $NAME-x\n",
       {{"NAME", "second"}},
       {"second-x"}},
      {"ARG NAME\nFROM a AS ${NAME:-fallback}\n", {}, {"fallback"}},
      {"ARG NAME=1x\nFROM a AS ${NAME}\n",
       {},
       {},
       "Invalid instruction 'FROM': Invalid name for build stage: '1x', name "
       "can't start with a number or contain symbols"},
      {"ARG NAME=build\nFROM a AS Build\nFROM b AS ${NAME}\n",
       {},
       {},
       "Invalid instruction 'FROM': duplicate stage name 'build'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = dockerfile::Dockerfile::parse(c.text);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    const auto expanded = expand_stage_names(*file, c.build_args);
    if (c.error != nullptr) {
      ASSERT_FALSE(expanded.has_value());
      EXPECT_EQ(expanded.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(expanded.has_value()) << expanded.error().display();
    std::vector<std::string> names;
    for (const auto& stage : file->stages) {
      names.push_back(stage.name.value_or(""));
    }
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
}  // namespace orvane_builder::image_build
