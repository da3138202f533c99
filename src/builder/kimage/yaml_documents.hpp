#pragma once

// Counts the documents of a YAML text with parser events only, before any
// tree is built: a reader takes exactly one.

#include <string>

#include "builder/kimage/yaml_node.hpp"

namespace orvane_builder::kimage {

// Fails for text without a document ("EOF while parsing a value") and for
// more than one. Throws what yaml-cpp throws; YamlDocument::load catches it.
ReadResult<void> expect_one_document(const std::string& source);

}  // namespace orvane_builder::kimage
