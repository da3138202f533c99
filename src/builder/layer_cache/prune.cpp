/*
 * Removes layer cache names from buildah storage and reports what was freed. It lists the images
 * as JSON and skips any image with no name in the cache repository. When `keep` is set, it also
 * skips images younger than that duration. Each remaining cache name is removed with `buildah rmi`
 * while that entry's storage lock is held. The image's size is parsed from the listing and
 * credited only to the removal that takes its last name. parse_image_size and format_bytes convert
 * between buildah's decimal size text and byte counts.
 */
#include "builder/layer_cache/prune.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "builder/buildah/storage_lock.hpp"
#include "builder/layer_cache/layer_cache.hpp"

namespace orvane_builder::layer_cache {
namespace {

// A cache name is the repository text followed by ':' and a tag, so a name that only begins with
// the same letters, such as the repository plus "x:tag", does not count.
bool is_cache_name(std::string_view name) {
  // The length check comes first so that indexing the character after the repository stays in
  // range.
  return name.size() > kCacheRepository.size() &&
         name.starts_with(kCacheRepository) &&
         name[kCacheRepository.size()] == ':';
}

}  // namespace

std::optional<std::uint64_t> parse_image_size(std::string_view text) {
  double number = 0;
  char unit[4] = {};
  int consumed = 0;
  const std::string copy(text);
  // "%n" records how many characters were read, so any trailing text after the unit fails the
  // length comparison; "%3s" keeps the unit within unit[4]. For example, "2.13 MB" gives number
  // 2.13, unit "MB" and consumed 7, which equals the size.
  if (std::sscanf(copy.c_str(), "%lf %3s%n", &number, unit, &consumed) != 2 ||
      static_cast<std::size_t>(consumed) != copy.size() || number < 0) {
    return std::nullopt;
  }
  const std::string_view u(unit);
  double scale = 0;
  if (u == "B") {
    scale = 1;
  } else if (u == "kB" || u == "KB") {
    scale = 1e3;
  } else if (u == "MB") {
    scale = 1e6;
  } else if (u == "GB") {
    scale = 1e9;
  } else if (u == "TB") {
    scale = 1e12;
  } else {
    return std::nullopt;
  }
  // The result is rounded to the nearest byte: 2.13 * 1e6 gives 2130000.
  return static_cast<std::uint64_t>(std::llround(number * scale));
}

std::string format_bytes(std::uint64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Divides by 1000 until the value is below 1000 or the unit is TB; for example, 2130000 goes to
  // 2130 and then to 2.13, in MB.
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // Counts below 1000 print as an exact integer with no fraction.
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B",
                  static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.3g %s", value, units[unit]);
  }
  return text;
}

Result<PruneReport> prune_cache(buildah::CommandRunner& runner,
                                const PruneOptions& options) {
  ORVANE_TRY_ASSIGN(
      const auto listing,
      runner.execute_checked(buildah::BuildahCommand("images").arg("--json")));
  // With exceptions off, malformed output parses to a discarded value, which the is_array check
  // turns into an error instead of a throw.
  const auto images = nlohmann::json::parse(listing.stdout_text, nullptr, false);
  if (!images.is_array()) {
    return fail(InvalidInstruction{"buildah images",
                                   "the image list is not a JSON array"});
  }
  PruneReport report;
  for (const auto& image : images) {
    if (!image.is_object()) {
      continue;
    }
    std::vector<std::string> cache_names;
    // When this count is non-zero, the image survives the removal of its cache names, so none of
    // its bytes are credited.
    std::size_t other_names = 0;
    const auto names = image.find("names");
    if (names == image.end() || !names->is_array()) {
      continue;
    }
    for (const auto& name : *names) {
      if (!name.is_string()) {
        continue;
      }
      const auto& text = name.get_ref<const std::string&>();
      if (is_cache_name(text)) {
        cache_names.push_back(text);
      } else {
        ++other_names;
      }
    }
    if (cache_names.empty()) {
      continue;
    }
    if (options.keep) {
      const auto created = image.find("created");
      // A missing or non-integer `created` counts as the epoch, so such an image is always old
      // enough to prune.
      const std::int64_t seconds =
          created != image.end() && created->is_number_integer()
              ? created->get<std::int64_t>()
              : 0;
      const auto made =
          std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
      // Younger entries stay; for example, with keep at 3600 s, an image created ten minutes
      // before `now` is skipped.
      if (options.now - made < *options.keep) {
        continue;
      }
    }
    const auto size = image.find("size");
    // A missing or unparseable size counts as 0 bytes instead of failing the prune.
    const std::uint64_t bytes =
        size != image.end() && size->is_string()
            ? parse_image_size(size->get_ref<const std::string&>()).value_or(0)
            : 0;
    for (std::size_t i = 0; i < cache_names.size(); ++i) {
      const auto& name = cache_names[i];
      // Under the entry's lock: once its name is gone, the mark that says
      // a build may have made it can go too.
      ORVANE_TRY_ASSIGN(
          auto entry_lock,
          buildah::StorageLock::acquire(
              runner.lock_directory(),
              buildah::cache_key_lock(
                  std::string_view(name).substr(kCacheRepository.size() + 1))));
      ORVANE_TRY_ASSIGN(
          const auto removed,
          runner.execute(buildah::BuildahCommand("rmi").arg(name)));
      // An in-use image is recognised only by its stderr text. The break leaves that image's
      // remaining cache names in place and moves on to the next image. Any other failure ends the
      // whole prune.
      if (!removed.success()) {
        if (removed.stderr_text.find("used by") != std::string::npos ||
            removed.stderr_text.find("in use") != std::string::npos) {
          report.in_use.push_back(name);
          break;
        }
        return fail(BuildahExecution{"buildah rmi " + name, removed.exit_code,
                                     removed.stderr_text});
      }
      // The mark is cleared only after the name is really gone, and the entry's lock is still held
      // while it is cleared.
      ORVANE_TRY_VOID(entry_lock.clear_mark());
      // The image goes with its last name.
      const bool last = other_names == 0 && i + 1 == cache_names.size();
      report.removed.push_back({name, last ? bytes : 0});
      report.bytes_freed += last ? bytes : 0;
    }
  }
  return report;
}

}  // namespace orvane_builder::layer_cache
