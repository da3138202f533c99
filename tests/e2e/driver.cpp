// A tiny stand-in for `orvane-build build --no-tui` used by the end-to-end
// tests: the same options, straight into ImageBuilder, no display.
//   orvane-e2e-driver [-f FILE] [-t TAG]... [--build-arg K=V]... [--target T]
//                     [--format F] [--runtime NAME] CONTEXT
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "builder/image_build/image_builder.hpp"
#include "builder/log.hpp"
#include "builder/templates/runtime.hpp"

namespace ob = orvane_builder;

// Parses the arguments by hand in a single pass, then hands them to ImageBuilder's chained
// setters. It exits with status 1 on a build arg without '=', an unknown runtime name, a failed
// initialization or a failed build, and with 0 after printing the image ID.
int main(int argc, char** argv) {
  // The log filter comes from SPDLOG_LEVEL when it is set and is nullopt otherwise.
  const char* filter = std::getenv("SPDLOG_LEVEL");
  ob::log::install(filter ? std::optional<std::string>(filter) : std::nullopt,
                   false);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> file, target, format, runtime, context;
  std::vector<std::string> tags;
  ob::StringMap build_args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the option's value by advancing i past it. An option given last on the line gets an
    // empty string instead of an error, so a trailing `-t` adds an empty tag.
    auto value = [&]() -> std::string {
      return i + 1 < args.size() ? args[++i] : "";
    };
    if (a == "-f" || a == "--file") {
      file = value();
    } else if (a == "-t" || a == "--tag") {
      tags.push_back(value());
    } else if (a == "--build-arg") {
      const std::string pair = value();
      // Splits at the first '=', so `K=a=b` sets K to `a=b`.
      const auto eq = pair.find('=');
      if (eq == std::string::npos) {
        std::cerr << "Invalid build arg (expected KEY=VALUE): " << pair << "\n";
        return 1;
      }
      build_args.set(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (a == "--target") {
      target = value();
    } else if (a == "--format") {
      format = value();
    } else if (a == "--runtime") {
      runtime = value();
    } else {
      // Every other argument, unknown options included, is taken as the context, and the last one
      // wins; without one the build uses ".".
      context = a;
    }
  }
  auto builder = ob::image_build::ImageBuilder::create(context.value_or("."));
  if (!builder) {
    std::cerr << "Failed to initialize image builder: "
              << builder.error().display() << "\n";
    return 1;
  }
  // Each setter takes the builder as an rvalue and returns it, so b is reassigned at each step.
  // The format defaults to "oci".
  auto b =
      std::move(*builder).build_args(build_args).format(format.value_or("oci"));
  if (file) {
    b = std::move(b).dockerfile(*file);
  }
  if (runtime) {
    const auto r = ob::templates::from_name(*runtime);
    if (!r) {
      std::cerr << "Unknown runtime: " << *runtime << "\n";
      return 1;
    }
    b = std::move(b).runtime(*r);
  }
  for (const auto& tag : tags) {
    b = std::move(b).tag(tag);
  }
  if (target) {
    b = std::move(b).target(*target);
  }
  const auto result = std::move(b).build();
  if (!result) {
    std::cerr << "Build failed: " << result.error().display() << "\n";
    return 1;
  }
  std::cout << "Image ID: " << result->image_id << "\n";
  return 0;
}
