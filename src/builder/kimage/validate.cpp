/*
 * Checks a read KImage against the build rules that reading does not enforce. parse_kimagefile
 * first runs read_kimage. It then requires version "1" when a version is given, exactly one of the
 * five modes, and valid steps. Top-level steps are checked only in base or build mode; for stages
 * it checks a non-blank name, exactly one of base or build, and each stage's steps. validate_step
 * names each step by its one-based position and, when given, its stage. Checking stops at the
 * first rule broken.
 */
#include "builder/kimage/validate.hpp"

#include <string>
#include <vector>

#include "builder/text.hpp"

namespace orvane_builder::kimage {
namespace {

// Wraps the message as a KImagefileValidation error, so every rule failure in this file has the
// same kind.
std::unexpected<BuildError> invalid(std::string message) {
  return fail(KImagefileValidation{std::move(message)});
}

}  // namespace

Result<void> validate_step(const KStep& step, std::size_t index,
                           std::optional<std::string_view> stage) {
  // Example: index 0 in stage "web" gives the prefix "stage 'web', step 1".
  std::string prefix = "step " + std::to_string(index + 1);
  if (stage) {
    prefix = "stage '" + std::string(*stage) + "', " + prefix;
  }
  // Types are collected in field order, so a step with both run and copy is reported as "multiple
  // were found: run, copy".
  std::vector<std::string_view> types;
  if (step.run) {
    types.push_back("run");
  }
  if (step.copy) {
    types.push_back("copy");
  }
  if (step.add) {
    types.push_back("add");
  }
  if (step.env) {
    types.push_back("env");
  }
  if (step.workdir) {
    types.push_back("workdir");
  }
  if (step.user) {
    types.push_back("user");
  }
  if (types.empty()) {
    return invalid(
        prefix +
        ": step must have exactly one instruction type (run, copy, add, env, "
        "workdir, user), but none were found");
  }
  if (types.size() > 1) {
    return invalid(prefix +
                   ": step must have exactly one instruction type, but "
                   "multiple were found: " +
                   text::join(types, ", "));
  }
  const std::string type(types.front());
  // copy and add return early: they need `to`, refuse `cache`, and are the only types that may use
  // `from`, `owner` and `chmod`.
  if (type == "copy" || type == "add") {
    if (!step.to) {
      return invalid(prefix + ": '" + type + "' step must have a 'to' field");
    }
    if (!step.cache.empty()) {
      return invalid(prefix + ": 'cache' is only valid on 'run' steps, not '" +
                     type + "'");
    }
    return {};
  }
  // Of the remaining types only `run` may carry cache mounts; for example, an env step with
  // `cache` fails here.
  if (type != "run" && !step.cache.empty()) {
    return invalid(prefix + ": 'cache' is only valid on 'run' steps, not '" +
                   type + "'");
  }
  const std::pair<std::string_view, bool> copy_options[] = {
      {"from", step.from.has_value()},
      {"owner", step.owner.has_value()},
      {"chmod", step.chmod.has_value()},
  };
  for (const auto& [option, given] : copy_options) {
    if (given) {
      return invalid(prefix + ": '" + std::string(option) +
                     "' is only valid on 'copy'/'add' steps, not '" + type +
                     "'");
    }
  }
  return {};
}

Result<KImage> parse_kimagefile(std::string_view text) {
  auto image = read_kimage(text);
  if (!image) {
    return fail(KImagefileParse{std::move(image).error()});
  }
  // A missing version passes; any other given text, such as "2" or "1.0", is refused.
  if (image->version && *image->version != "1") {
    return invalid("unsupported version '" + *image->version +
                   "', only version \"1\" is supported");
  }
  std::vector<std::string_view> modes;
  if (image->runtime) {
    modes.push_back("runtime");
  }
  if (image->wasm) {
    modes.push_back("wasm");
  }
  if (image->stages) {
    modes.push_back("stages");
  }
  if (image->base) {
    modes.push_back("base");
  }
  if (image->build) {
    modes.push_back("build");
  }
  const std::string expected =
      "exactly one of 'runtime', 'wasm', 'stages', 'base', or 'build' must be "
      "set, but ";
  if (modes.empty()) {
    return invalid(expected + "none were found");
  }
  if (modes.size() > 1) {
    return invalid(expected +
                   "multiple were found: " + text::join(modes, ", "));
  }
  // Top-level steps are checked only in base or build mode. In the other modes read_image has
  // already refused a non-empty step list.
  if (image->base || image->build) {
    for (std::size_t i = 0; i < image->steps.size(); ++i) {
      ORVANE_TRY_VOID(validate_step(image->steps[i], i));
    }
  }
  if (image->stages) {
    for (const auto& [name, stage] : *image->stages) {
      // trim_unicode makes a name made only of whitespace count as empty as well.
      if (text::trim_unicode(name).empty()) {
        // A stage needs a name to be referred to and to name its image.
        return invalid("stage names must not be empty");
      }
      if (!stage.base && !stage.build) {
        return invalid("stage '" + name +
                       "': exactly one of 'base' or 'build' must be set, but "
                       "neither was found");
      }
      if (stage.base && stage.build) {
        return invalid(
            "stage '" + name +
            "': 'base' and 'build' are mutually exclusive, but both were set");
      }
      for (std::size_t i = 0; i < stage.steps.size(); ++i) {
        ORVANE_TRY_VOID(validate_step(stage.steps[i], i, name));
      }
    }
  }
  return std::move(*image);
}

}  // namespace orvane_builder::kimage
