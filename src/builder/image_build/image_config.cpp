/*
 * Reads the settings later instructions need from `buildah inspect` JSON without failing on
 * missing or mistyped members: the helpers return null, an empty string or an empty list instead.
 * Only text that does not parse, or does not parse to a JSON object, is an error. Env, WorkingDir,
 * User and Volumes come from OCIv1.config, and Shell from Docker.config.
 */
#include "builder/image_build/image_config.hpp"

#include <nlohmann/json.hpp>

namespace orvane_builder::image_build {
namespace {

// Returns nullptr for a non-object or an absent key; otherwise a pointer into `object`, valid
// while that JSON value lives.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>()
                                                : std::string();
}

// Items that are not strings are skipped: ["a", 1, "b"] gives {"a", "b"}. A null or non-array
// value gives an empty list.
std::vector<std::string> string_list(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (value != nullptr && value->is_array()) {
    for (const auto& item : *value) {
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      }
    }
  }
  return out;
}

}  // namespace

Result<ImageConfig> ImageConfig::from_inspect_json(std::string_view json) {
  // With exceptions off, bad text yields a discarded value that is checked below instead of
  // throwing.
  const auto document =
      nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return fail(InvalidInstruction{
        "FROM", "buildah inspect printed no readable image configuration"});
  }
  // A static empty object, so `config` can bind a reference to it when OCIv1.config is absent;
  // every field then stays empty.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto* oci = member(document, "OCIv1");
  const auto* oci_config = oci != nullptr ? member(*oci, "config") : nullptr;
  const nlohmann::json& config = oci_config != nullptr ? *oci_config : kEmpty;

  ImageConfig out;
  for (const auto& entry : string_list(member(config, "Env"))) {
    // Splits at the first '=': "A=b=c" sets A to "b=c". An entry without '=' such as "A" sets A to
    // "".
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out.env.set(entry, "");
    } else {
      out.env.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  out.workdir = string_member(config, "WorkingDir");
  out.user = string_member(config, "User");
  if (const auto* volumes = member(config, "Volumes");
      volumes != nullptr && volumes->is_object()) {
    // Only the keys of the Volumes object are kept; their values are ignored.
    for (const auto& [path, unused] : volumes->items()) {
      out.volumes.push_back(path);
    }
  }
  const auto* docker = member(document, "Docker");
  const auto* docker_config =
      docker != nullptr ? member(*docker, "config") : nullptr;
  // Without a Docker config, shell stays empty, which the struct reads as the default shell.
  if (docker_config != nullptr) {
    out.shell = string_list(member(*docker_config, "Shell"));
  }
  return out;
}

}  // namespace orvane_builder::image_build
