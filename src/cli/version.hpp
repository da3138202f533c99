#pragma once

#include <string>

namespace orvane_build {

// The git commit the program was built from, "unknown" outside a clone.
const char* source_revision();

// What --version prints: the version, the revision and the buildah that
// would be used ("buildah: not found" when there is none; never a failure).
std::string version_text();

}  // namespace orvane_build
