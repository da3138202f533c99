#include "builder/image_build/history.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "builder/dockerfile/dockerfile_text.hpp"
#include "builder/file_io.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {

namespace df = dockerfile;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kNop = "/bin/sh -c #(nop) ";

// The text after the keyword, as the instruction reads back.
std::string arguments_text(const df::Instruction& instruction) {
  const std::string text = df::to_dockerfile_text(instruction);
  const auto keyword = instruction.keyword();
  if (text.starts_with(keyword) && text.size() > keyword.size()) {
    return text.substr(keyword.size() + 1);
  }
  return text;
}

// bud's prefix of a RUN entry: the declared build arguments that have a
// value, each with the value the environment gives it when ENV set one
// too, sorted, counted: "|2 A=1 B=2 ".
std::string run_arguments(const StageState& after) {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : after.args.values()) {
    const std::string* env = after.config.env.find(name);
    pairs.push_back(name + "=" + (env != nullptr ? *env : value));
  }
  if (pairs.empty()) {
    return "";
  }
  std::ranges::sort(pairs);
  const std::string all = text::join(pairs, " ");
  // bud counts the words of the list, not the arguments: "A=two words"
  // counts two.
  const auto words = std::ranges::count(all, ' ') + 1;
  return "|" + std::to_string(words) + " " + all + " ";
}

template <typename Copying>
std::string copy_text(std::string_view keyword, const Copying& copy,
                      std::string_view content) {
  // The destination as written, and a trailing blank: bud's words.
  return std::string(kNop) + std::string(keyword) + " " +
         std::string(content) + " in " + copy.destination + " ";
}

}  // namespace

std::string history_text(const df::Instruction& instruction,
                         const StageState& after, std::string_view content,
                         const std::vector<std::string>& proxies) {
  // The line as written where there is one, as bud has it; else the
  // instruction written back.
  const std::string& original = instruction.original;
  if (instruction.get_if<df::RunInstruction>() != nullptr) {
    const auto blank = original.find(' ');
    return run_arguments(after) + "/bin/sh -c " +
           (blank != std::string::npos ? original.substr(blank + 1)
                                       : arguments_text(instruction));
  }
  if (const auto* copy = instruction.get_if<df::CopyInstruction>()) {
    return copy_text("COPY", *copy, content);
  }
  if (const auto* add = instruction.get_if<df::AddInstruction>()) {
    return copy_text("ADD", *add, content);
  }
  if (instruction.get_if<df::ArgInstruction>() != nullptr) {
    // The names of every declared argument with a value, not only this
    // instruction's: bud's words, which never show a value.
    std::vector<std::string> names = proxies;
    for (const auto& [name, value] : after.args.values()) {
      if (std::ranges::find(names, name) == names.end()) {
        names.push_back(name);
      }
    }
    std::ranges::sort(names);
    return std::string(kNop) + "ARG " + text::join(names, " ");
  }
  return std::string(kNop) +
         (original.empty() ? df::to_dockerfile_text(instruction) : original);
}

std::string_view content_kind(std::size_t sources, bool directory) {
  if (sources > 1) {
    return "multi";
  }
  return directory ? "dir" : "file";
}

std::string history_time(std::optional<std::int64_t> timestamp) {
  if (timestamp) {
    const std::chrono::sys_seconds at{std::chrono::seconds{*timestamp}};
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", at);
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z",
                     std::chrono::sys_seconds{seconds},
                     (now - seconds).count());
}

namespace {

// The string `field` of the stored container named (or with the id)
// `name`.
std::optional<std::string> stored_container_field(
    const std::filesystem::path& containers_directory, std::string_view name,
    const char* field) {
  const auto text = read_text_file(containers_directory / "containers.json");
  if (!text) {
    return std::nullopt;
  }
  const Json list = Json::parse(*text, nullptr, false);
  if (!list.is_array()) {
    return std::nullopt;
  }
  for (const auto& container : list) {
    if (!container.is_object() || !container.contains("id") ||
        !container["id"].is_string()) {
      continue;
    }
    bool named = container["id"].get_ref<const std::string&>() == name;
    if (container.contains("names") && container["names"].is_array()) {
      for (const auto& known : container["names"]) {
        named = named || (known.is_string() &&
                          known.get_ref<const std::string&>() == name);
      }
    }
    if (named) {
      if (!container.contains(field) || !container[field].is_string()) {
        return std::nullopt;
      }
      return container[field].get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stored_container_id(
    const std::filesystem::path& containers_directory, std::string_view name) {
  return stored_container_field(containers_directory, name, "id");
}

std::optional<std::string> stored_container_layer(
    const std::filesystem::path& containers_directory, std::string_view name) {
  return stored_container_field(containers_directory, name, "layer");
}

std::filesystem::path builder_state_file(
    const std::filesystem::path& containers_directory,
    std::string_view container_id) {
  return containers_directory / std::string(container_id) / "userdata" /
         "buildah.json";
}

std::optional<std::size_t> write_history(
    const std::filesystem::path& state_file,
    const std::vector<HistoryEntry>& entries) {
  const auto text = read_text_file(state_file);
  if (!text) {
    return std::nullopt;
  }
  Json state = Json::parse(*text, nullptr, false);
  // The keys this buildah is known to read at commit time.
  if (!state.is_object() || !state.contains("PrependedEmptyLayers") ||
      !state.contains("ociv1") || !state["ociv1"].is_object()) {
    return std::nullopt;
  }
  const Json& config = state["ociv1"];
  std::size_t base_layers = 0;
  if (config.contains("rootfs") && config["rootfs"].is_object() &&
      config["rootfs"].contains("diff_ids") &&
      config["rootfs"]["diff_ids"].is_array()) {
    base_layers = config["rootfs"]["diff_ids"].size();
  }
  if (!entries.empty()) {
    Json prepended = Json::array();
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
      prepended.push_back(Json{{"created", entries[i].created},
                               {"created_by", entries[i].created_by},
                               {"empty_layer", true}});
    }
    state["PrependedEmptyLayers"] = std::move(prepended);
    state["created-by"] = entries.back().created_by;
    // buildah keeps the file private; so does the copy.
    if (!write_file_atomically(
             state_file,
             state.dump(-1, ' ', false, Json::error_handler_t::replace),
             0600)) {
      return std::nullopt;
    }
  }
  return base_layers + 1;
}

}  // namespace orvane_builder::image_build
