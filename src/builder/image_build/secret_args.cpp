#include "builder/image_build/secret_args.hpp"

#include "builder/image_build/arg_scope.hpp"
#include "builder/log.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {

bool is_secret_arg_name(std::string_view name) {
  const std::string upper = text::to_upper_ascii(name);
  for (const std::string_view word :
       {"TOKEN", "PASS", "SECRET", "KEY", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> secret_arg_values(const StringMap& build_args) {
  std::vector<std::string> out;
  for (const auto& [name, value] : build_args) {
    // A proxy URL may hold a user name and password.
    if (value.empty() || !(is_secret_arg_name(name) || is_proxy_arg(name))) {
      continue;
    }
    if (value.size() < kShortestMaskedSecret) {
      // Masking "e" would turn every e of the output into ****. A short
      // proxy setting ("*" in NO_PROXY) holds no password.
      if (is_secret_arg_name(name)) {
        log::warn(log::kBuilder,
                  "Build argument " + name +
                      " looks like a secret, but its value is too short to "
                      "mask without garbling the output; it is shown as it is");
      }
      continue;
    }
    out.push_back(value);
  }
  return out;
}

}  // namespace orvane_builder::image_build
