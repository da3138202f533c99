#include "builder/image_build/state_config.hpp"

#include <nlohmann/json.hpp>

#include "builder/file_io.hpp"

namespace orvane_builder::image_build {
namespace {

using Json = nlohmann::ordered_json;

// A list or map field of a configuration, made empty where buildah's
// setter would make it; nullptr when it holds something else.
Json* field(Json& config, const char* name, const Json& empty) {
  Json& value = config[name];
  if (value.is_null()) {
    value = empty;
  }
  return value.type() == empty.type() ? &value : nullptr;
}

bool apply(Json& config, const ConfigEdit& edit) {
  switch (edit.kind) {
    case ConfigEdit::Kind::env: {
      Json* env = field(config, "Env", Json::array());
      if (env == nullptr) {
        return false;
      }
      const std::string prefix = edit.key + "=";
      Json kept = Json::array();
      for (const auto& entry : *env) {
        if (!entry.is_string()) {
          return false;
        }
        if (!entry.get_ref<const std::string&>().starts_with(prefix)) {
          kept.push_back(entry);
        }
      }
      kept.push_back(prefix + edit.value);
      *env = std::move(kept);
      return true;
    }
    case ConfigEdit::Kind::label: {
      Json* labels = field(config, "Labels", Json::object());
      if (labels != nullptr) {
        (*labels)[edit.key] = edit.value;
      }
      return labels != nullptr;
    }
    case ConfigEdit::Kind::port: {
      Json* ports = field(config, "ExposedPorts", Json::object());
      if (ports != nullptr) {
        (*ports)[edit.key] = Json::object();
      }
      return ports != nullptr;
    }
    case ConfigEdit::Kind::cmd:
      config["Cmd"] = edit.words;
      return !edit.words.empty();
    case ConfigEdit::Kind::workdir:
      config["WorkingDir"] = edit.value;
      return true;
    case ConfigEdit::Kind::user:
      config["User"] = edit.value;
      return true;
  }
  return false;
}

}  // namespace

bool write_config(const std::filesystem::path& state_file,
                  const std::vector<ConfigEdit>& edits) {
  const auto text = read_text_file(state_file);
  if (!text) {
    return false;
  }
  Json state = Json::parse(*text, nullptr, false);
  // Each buildah call loads the Docker configuration from "config" (the
  // container's copy is overwritten from it) and the OCI one from "config".
  if (!state.is_object() || !state.contains("ociv1") ||
      !state["ociv1"].is_object() || !state["ociv1"].contains("config") ||
      !state["ociv1"]["config"].is_object() || !state.contains("docker") ||
      !state["docker"].is_object() || !state["docker"].contains("config") ||
      !state["docker"]["config"].is_object()) {
    return false;
  }
  for (const auto& edit : edits) {
    if (!apply(state["ociv1"]["config"], edit) ||
        !apply(state["docker"]["config"], edit)) {
      return false;
    }
  }
  // buildah keeps the file private; so does the copy.
  return write_file_atomically(
             state_file,
             state.dump(-1, ' ', false, Json::error_handler_t::replace), 0600)
      .has_value();
}

}  // namespace orvane_builder::image_build
