#include <nlohmann/json.hpp>
#include <string>

#include "builder/templates/runtime.hpp"
#include "cli/commands.hpp"

namespace orvane_build {
namespace {

namespace templates = orvane_builder::templates;

// Left-aligned in `width` columns; longer text is written in full.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) {
    out.append(width - out.size(), ' ');
  }
  return out;
}

std::string joined_detect_files(const templates::RuntimeInfo& info) {
  std::string out;
  for (const auto file : info.detect_files) {
    if (!out.empty()) {
      out += ", ";
    }
    out += file;
  }
  return out;
}

std::string runtimes_table() {
  std::string out =
      pad("RUNTIME", 14) + " " + pad("DETECT", 12) + " DESCRIPTION\n";
  out += std::string(72, '-') + "\n";
  for (const auto runtime : templates::all()) {
    const auto& info = templates::info(runtime);
    out += pad(info.name, 14) + " " + pad(joined_detect_files(info), 12) + " " +
           std::string(info.description) + "\n";
  }
  return out;
}

std::string runtimes_json() {
  // nlohmann::json objects are std::maps, so keys come out sorted.
  nlohmann::json list = nlohmann::json::array();
  for (const auto runtime : templates::all()) {
    const auto& info = templates::info(runtime);
    nlohmann::json files = nlohmann::json::array();
    for (const auto file : info.detect_files) {
      files.push_back(std::string(file));
    }
    list.push_back({{"name", std::string(info.name)},
                    {"description", std::string(info.description)},
                    {"detect_files", std::move(files)}});
  }
  return list.dump(2) + "\n";
}

}  // namespace

CommandResult run_runtimes(const RuntimesArgs& args, Io io) {
  io.out << (args.json ? runtimes_json() : runtimes_table()) << std::flush;
  return {};
}

}  // namespace orvane_build
