#pragma once

// One buildah invocation as an argument vector (never shell text) and the
// ready-made commands the build needs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/string_map.hpp"

namespace orvane_builder::buildah {

struct BuildahCommand {
  std::string program = "buildah";  // replaced by the executor's path
  std::vector<std::string> args;    // subcommand first
  StringMap env;                    // extra environment for the child
  // Values the printed forms (to_command_string, debug_text) show as ****
  // wherever they occur in an argument or environment value; the child
  // still gets them in the clear.
  std::vector<std::string> secrets;
  // The child's standard input (see SpawnOptions::input). Never printed:
  // what must stay out of argv travels here.
  std::optional<std::string> input;

  BuildahCommand() = default;
  explicit BuildahCommand(std::string subcommand) {
    args.push_back(std::move(subcommand));
  }

  BuildahCommand& arg(std::string value) & {
    args.push_back(std::move(value));
    return *this;
  }
  BuildahCommand&& arg(std::string value) && {
    args.push_back(std::move(value));
    return std::move(*this);
  }

  // Adds `values` (empty ones are skipped) to `secrets`.
  BuildahCommand& mask(const std::vector<std::string>& values) &;

  // program and args separated by blanks; an argument holding a blank or a
  // double quote is wrapped in double quotes with inner quotes escaped.
  // Secrets are masked first.
  std::string to_command_string() const;
  // BuildahCommand { program: "buildah", args: [...], env: {...} }
  std::string debug_text() const;

  static BuildahCommand rm(std::string container);
  static BuildahCommand commit(std::string container, std::string image,
                               std::optional<std::string> format, bool squash);
  static BuildahCommand tag(std::string image, std::string new_name);

  friend bool operator==(const BuildahCommand&,
                         const BuildahCommand&) = default;
};

// `text` with every occurrence of a non-empty `secrets` value replaced by
// ****; where two could match at one place, the longer one wins.
std::string mask_secrets(std::string_view text,
                         const std::vector<std::string>& secrets);

// The JSON string escape: \ " newline, carriage return and tab, and any
// other control character as \u00XX so that the result stays valid JSON.
std::string json_escape(std::string_view text);

}  // namespace orvane_builder::buildah
