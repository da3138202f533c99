/*
 * Rejects every KImagefile build with a KImagefileParse error naming the path; the settings and
 * runner go unused.
 */
#include "builder/build/source.hpp"

namespace orvane_builder::build {

// Placeholder until KImagefile reading lands.
Result<dockerfile::Dockerfile> load_kimagefile(
    const BuildSettings&, const std::shared_ptr<buildah::CommandRunner>&,
    const std::filesystem::path& path) {
  return fail(KImagefileParse{
      "building from a KImagefile is not supported yet: " + path.string()});
}

}  // namespace orvane_builder::build
