#include "builder/dockerfile/instruction.hpp"

namespace orvane_builder::dockerfile {

// Placeholder until the reader lands.
Result<Dockerfile> Dockerfile::parse(std::string_view) {
  return fail(DockerfileParse{"the Dockerfile reader is not built yet", 1});
}

}  // namespace orvane_builder::dockerfile
