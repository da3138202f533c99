// `buildah --version` output: a found version holds a dot and passes the
// comparison code. Input with a line break also compares its two halves.

#include "builder/buildah/install.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace buildah = orvane_builder::buildah;
  const std::string_view text = orvane_fuzz::as_text(data, size);
  const auto version = buildah::parse_version(text);
  if (version) {
    ORVANE_FUZZ_CHECK(version->find('.') != std::string::npos);
    (void)buildah::version_at_least(*version, "1.28.0");
  }
  if (const std::size_t cut = text.find('\n'); cut != std::string_view::npos) {
    (void)buildah::version_at_least(text.substr(0, cut), text.substr(cut + 1));
  }
  return 0;
}
