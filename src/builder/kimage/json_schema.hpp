#pragma once

// JSON Schemas (draft 7) for editors, made from the readers' own tables so
// that a key the reader knows is a key the schema knows.

#include <string>
#include <string_view>
#include <vector>

#include "builder/kimage/yaml_reader.hpp"

namespace orvane_builder::kimage {

struct SchemaTables {
  std::string_view title;
  const RecordSpec* root = nullptr;
  std::vector<const RecordSpec*> records;  // every record `root` refers to
  std::vector<const FormsSpec*> forms;
  std::vector<const RecordSpec*> inline_records;  // forms that are records
};

// The schema as JSON text, two-space indented, ending in a line break.
std::string render_json_schema(const SchemaTables& tables);

// The KImagefile's schema (schema.cpp).
std::string kimagefile_schema();

}  // namespace orvane_builder::kimage

namespace orvane_builder::pipeline {

// The pipeline manifest's schema (manifest.cpp).
std::string manifest_schema();

}  // namespace orvane_builder::pipeline
