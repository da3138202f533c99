/*
 * Reads a base image's ONBUILD triggers, and the Docker-only settings that a copy without triggers
 * would lose, from `buildah inspect` JSON, then turns each stored trigger back into an
 * instruction. read_triggers treats any malformed or missing part as empty instead of failing, and
 * it collects Healthcheck and Shell only when the image has at least one trigger. parse_triggers
 * parses each trigger again as the body of an ONBUILD in a one-stage Dockerfile, so the Dockerfile
 * parser decides what may be a trigger, and it stops at the first one that fails.
 */
#include "builder/image_build/onbuild.hpp"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvane_builder::image_build {

namespace df = dockerfile;

namespace {

// Keeps only the string elements of an array. A non-array, including the null given for a missing
// key, yields an empty list.
std::vector<std::string> strings(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      }
    }
  }
  return out;
}

// A missing, non-integer, zero or negative value gives nullopt, so the rebuilt instruction leaves
// that setting unset.
std::optional<df::Duration> duration(const nlohmann::json& check,
                                     const char* key) {
  const auto it = check.find(key);
  if (it == check.end() || !it->is_number_integer() || it->get<long long>() <= 0) {
    return std::nullopt;
  }
  return df::Duration{it->get<long long>()};
}

// The image's Healthcheck as the instruction that sets it again.
std::optional<df::Instruction> healthcheck(const nlohmann::json& check) {
  if (!check.is_object()) {
    return std::nullopt;
  }
  // A missing Test reads as null, which strings turns into an empty list, so no healthcheck is
  // restored.
  const auto test = strings(check.value("Test", nlohmann::json()));
  if (test.empty()) {
    return std::nullopt;
  }
  df::HealthcheckInstruction out;
  // For example, ["NONE"] becomes a HEALTHCHECK NONE that disables an inherited check.
  if (test.front() == "NONE") {
    out.value = df::HealthcheckInstruction::None{};
    return df::Instruction{std::move(out)};
  }
  df::HealthcheckInstruction::Check run;
  // ["CMD-SHELL","curl -f x"] becomes the shell form. "CMD-SHELL" with no string, or with more
  // than one, is not "CMD" either, so it ends in nullopt.
  if (test.front() == "CMD-SHELL" && test.size() == 2) {
    run.command.form = df::ShellOrExec::Shell{test[1]};
  } else if (test.front() == "CMD") {
    // ["CMD","a","b"] becomes exec form {"a","b"}.
    run.command.form =
        df::ShellOrExec::Exec{std::vector<std::string>(test.begin() + 1, test.end())};
  } else {
    return std::nullopt;
  }
  run.interval = duration(check, "Interval");
  run.timeout = duration(check, "Timeout");
  run.start_period = duration(check, "StartPeriod");
  // Retries is kept only as an unsigned integer from 1 to UINT32_MAX, so the cast cannot truncate.
  // For example, 3 is kept, while 0 or a negative number leaves retries unset.
  const auto retries = check.find("Retries");
  if (retries != check.end() && retries->is_number_unsigned() &&
      retries->get<std::uint64_t>() > 0 &&
      retries->get<std::uint64_t>() <= UINT32_MAX) {
    run.retries = static_cast<std::uint32_t>(retries->get<std::uint64_t>());
  }
  out.value = std::move(run);
  return df::Instruction{std::move(out)};
}

}  // namespace

BaseTriggers read_triggers(std::string_view inspect_json) {
  BaseTriggers out;
  // With exceptions off, invalid JSON becomes a discarded value rather than throwing.
  const auto document = nlohmann::json::parse(
      inspect_json.begin(), inspect_json.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return out;
  }
  // value() needs an object to call it on, which is why each level is checked before the next
  // lookup.
  const auto docker = document.value("Docker", nlohmann::json::object());
  const auto config = docker.is_object()
                          ? docker.value("config", nlohmann::json::object())
                          : nlohmann::json::object();
  if (!config.is_object()) {
    return out;
  }
  out.texts = strings(config.value("OnBuild", nlohmann::json()));
  // With no triggers nothing is restored, because the restore list only matters for a copy made
  // without triggers.
  if (out.texts.empty()) {
    return out;
  }
  if (auto check = healthcheck(config.value("Healthcheck", nlohmann::json()))) {
    out.restore.push_back(std::move(*check));
  }
  if (auto shell = strings(config.value("Shell", nlohmann::json()));
      !shell.empty()) {
    out.restore.push_back(df::Instruction{df::ShellInstruction{std::move(shell)}});
  }
  return out;
}

Result<std::vector<df::Instruction>> parse_triggers(
    const std::vector<std::string>& texts, const std::string& base) {
  std::vector<df::Instruction> out;
  // Triggers keep their stored order, and the first one that cannot run fails the whole list.
  for (const auto& trigger : texts) {
    // Read as the ONBUILD that stored it, which refuses what cannot be a
    // trigger; a line break would make it more than one instruction.
    auto file = trigger.find_first_of("\r\n") == std::string::npos
                    ? df::Dockerfile::parse("FROM scratch\nONBUILD " + trigger +
                                            "\n")
                    : Result<df::Dockerfile>(fail(InvalidInstruction{
                          "ONBUILD", "a trigger must be one line"}));
    // The result must be one stage holding exactly one instruction, an ONBUILD. For "RUN make",
    // that is ONBUILD RUN make.
    const df::OnbuildInstruction* onbuild = nullptr;
    if (file && file->stages.size() == 1 &&
        file->stages.front().instructions.size() == 1) {
      onbuild = std::get_if<df::OnbuildInstruction>(
          &file->stages.front().instructions.front().value);
    }
    if (onbuild == nullptr || !onbuild->instruction) {
      // Used when parsing succeeded but produced something other than a single trigger.
      std::string why = "not one instruction";
      if (!file) {
        // The reason alone: the line is that of the text read here.
        const BuildError& error = file.error();
        if (const auto* invalid = error.get_if<InvalidInstruction>()) {
          why = invalid->reason;
        } else if (const auto* parse = error.get_if<DockerfileParse>()) {
          why = parse->message;
        } else {
          why = error.display();
        }
      }
      return fail(InvalidInstruction{
          "ONBUILD", "base image '" + base + "' has a trigger that cannot run (" +
                         trigger + "): " + why});
    }
    df::Instruction step = *onbuild->instruction;
    step.line = 0;  // not a line of this Dockerfile
    step.original = trigger;
    out.push_back(std::move(step));
  }
  return out;
}

}  // namespace orvane_builder::image_build
