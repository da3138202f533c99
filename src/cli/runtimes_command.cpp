/*
 * Implements the runtimes command. With `show` it prints the text of one named template. Otherwise
 * it lists every template, as an aligned text table or, with `json`, as a JSON array. Both
 * listings walk templates::all(), so rows keep that order. The table walks it twice: once to size
 * the columns and once to write the rows.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "builder/templates/runtime.hpp"
#include "builder/text.hpp"
#include "cli/commands.hpp"

namespace orvane_build {
namespace {

namespace templates = orvane_builder::templates;
namespace text = orvane_builder::text;

// Left-aligned in `width` columns; longer text is written in full.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) {
    out.append(width - out.size(), ' ');
  }
  return out;
}

std::string joined_detect_files(const templates::RuntimeInfo& info) {
  return text::join(info.detect_files, ", ");
}

// Each column as wide as its widest value.
std::string runtimes_table() {
  // Widths start at the header lengths, 7, 6 and 11, so a header always fits even if every value
  // is shorter.
  std::size_t name_width = std::string_view("RUNTIME").size();
  std::size_t detect_width = std::string_view("DETECT").size();
  std::size_t description_width = std::string_view("DESCRIPTION").size();
  for (const auto runtime : templates::all()) {
    const auto& info = templates::info(runtime);
    name_width = std::max(name_width, info.name.size());
    detect_width = std::max(detect_width, joined_detect_files(info).size());
    description_width = std::max(description_width, info.description.size());
  }
  // DESCRIPTION is the last column and is not padded, so lines get no trailing spaces.
  std::string out = pad("RUNTIME", name_width) + "  " +
                    pad("DETECT", detect_width) + "  DESCRIPTION\n";
  // The rule spans all three widths plus the two 2-space gaps. For example, widths 7, 6 and 11
  // give 28 dashes.
  out += std::string(name_width + detect_width + description_width + 4, '-') +
         "\n";
  for (const auto runtime : templates::all()) {
    const auto& info = templates::info(runtime);
    out += pad(info.name, name_width) + "  " +
           pad(joined_detect_files(info), detect_width) + "  " +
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
      // Each detect file is copied into a std::string before it is added to the array.
      files.push_back(std::string(file));
    }
    list.push_back({{"name", std::string(info.name)},
                    {"description", std::string(info.description)},
                    {"detect_files", std::move(files)}});
  }
  // The output is indented by two spaces and ends with a newline, matching the table output.
  return list.dump(2) + "\n";
}

}  // namespace

CommandResult run_runtimes(const RuntimesArgs& args, Io io) {
  if (args.show) {
    // An unknown name fails with exit status 2 and a message listing every known runtime name.
    const auto runtime = templates::from_name(*args.show);
    if (!runtime) {
      std::string names;
      for (const auto known : templates::all()) {
        // The ", " separator goes before every name but the first, so the list has no leading
        // comma.
        names += (names.empty() ? "" : ", ") +
                 std::string(templates::info(known).name);
      }
      return fail(Failure("Unknown runtime: " + *args.show + " (known: " +
                          names + ")")
                      .with_exit_status(2));
    }
    io.out << templates::template_text(*runtime) << std::flush;
    return {};
  }
  io.out << (args.json ? runtimes_json() : runtimes_table()) << std::flush;
  return {};
}

}  // namespace orvane_build
