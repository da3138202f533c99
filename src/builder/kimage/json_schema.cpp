/*
 * Renders a draft-07 JSON Schema text from the schema tables. Each record becomes an object schema
 * and each forms spec an anyOf, all under "definitions"; references between them use
 * "#/definitions/<name>". The root record's keys sit at the top level beside "$schema" and
 * "title", and the whole is dumped with two-space indentation and a final newline.
 */
#include "builder/kimage/json_schema.hpp"

#include <nlohmann/json.hpp>

namespace orvane_builder::kimage {
namespace {

using nlohmann::json;

// The name "KStage", for example, gives "#/definitions/KStage".
std::string def_ref(std::string_view name) {
  return "#/definitions/" + std::string(name);
}

// Text keys take any scalar as written (`version: 1` is the text 1).
json scalar_text() { return json{{"type", {"string", "number", "boolean", "null"}}}; }

// Free text accepts any scalar, while text with choices accepts only the listed values. A count is
// bounded to the unsigned 32-bit range. A nullable field becomes anyOf its schema and null.
json value_schema(const Field& field) {
  json schema;
  switch (field.kind) {
    case FieldKind::text:
      if (field.choices.empty()) {
        return scalar_text();
      }
      schema = {{"enum", field.choices}};
      break;
    case FieldKind::strict_text:
      schema = {{"type", "string"}};
      break;
    case FieldKind::boolean:
      schema = {{"type", "boolean"}};
      break;
    case FieldKind::count:
      schema = {{"type", "integer"}, {"minimum", 0}, {"maximum", 4294967295U}};
      break;
    case FieldKind::port:
      schema = {{"type", "integer"}, {"minimum", 0}, {"maximum", 65535}};
      break;
    case FieldKind::text_list:
      schema = {{"type", "array"}, {"items", scalar_text()}};
      break;
    case FieldKind::text_map:
      schema = {{"type", "object"}, {"additionalProperties", scalar_text()}};
      break;
    case FieldKind::record:
    case FieldKind::forms:
      schema = {{"$ref", def_ref(field.ref)}};
      break;
    case FieldKind::record_list:
      schema = {{"type", "array"}, {"items", {{"$ref", def_ref(field.ref)}}}};
      break;
    case FieldKind::record_map:
      schema = {{"type", "object"},
                {"additionalProperties", {{"$ref", def_ref(field.ref)}}}};
      break;
  }
  if (!field.nullable) {
    return schema;
  }
  return json{{"anyOf", json::array({schema, {{"type", "null"}}})}};
}

// Each alias gets the same schema as its target field, and the "not anyOf required [alias,
// target]" rule rejects an object that gives both. Unknown keys are rejected unless ignore_unknown
// is set, and "required" is written only when the list is non-empty.
json record_schema(const RecordSpec& spec) {
  json properties = json::object();
  for (const auto& field : spec.fields) {
    properties[std::string(field.name)] = value_schema(field);
  }
  json schema = {{"type", "object"}};
  json exclusive = json::array();
  for (const auto& [alias, target] : spec.aliases) {
    for (const auto& field : spec.fields) {
      if (field.name == target) {
        properties[std::string(alias)] = value_schema(field);
      }
    }
    exclusive.push_back({{"required", {alias, target}}});
  }
  schema["properties"] = properties;
  if (!spec.ignore_unknown) {
    schema["additionalProperties"] = false;
  }
  if (!spec.required.empty()) {
    schema["required"] = spec.required;
  }
  if (!exclusive.empty()) {
    schema["not"] = {{"anyOf", exclusive}};
  }
  return schema;
}

// A record form is written out in place: the record may share the name of
// its two-form value (KBuildContext).
json forms_schema(const FormsSpec& spec, const SchemaTables& tables) {
  json any = json::array();
  for (const auto& form : spec.forms) {
    // A record form is inlined from inline_records by name; if none matches, the form adds no
    // alternative.
    if (form.kind == FieldKind::record) {
      for (const RecordSpec* record : tables.inline_records) {
        if (record->name == form.ref) {
          any.push_back(record_schema(*record));
        }
      }
      continue;
    }
    Field strict = form;
    // Inside a form, list elements are strict texts too.
    if (strict.kind == FieldKind::text_list) {
      any.push_back({{"type", "array"}, {"items", {{"type", "string"}}}});
      continue;
    }
    // The form alternatives are not nullable, so null is never added as an alternative here.
    strict.nullable = false;
    any.push_back(value_schema(strict));
  }
  return json{{"anyOf", any}};
}

}  // namespace

std::string render_json_schema(const SchemaTables& tables) {
  json definitions = json::object();
  // Forms are written after records, so a forms spec that shares a record's name replaces it in
  // the definitions; that is why record forms are inlined.
  for (const RecordSpec* record : tables.records) {
    definitions[std::string(record->name)] = record_schema(*record);
  }
  for (const FormsSpec* forms : tables.forms) {
    definitions[std::string(forms->name)] = forms_schema(*forms, tables);
  }
  json schema = record_schema(*tables.root);
  json out = {{"$schema", "http://json-schema.org/draft-07/schema#"},
              {"title", tables.title}};
  // update merges the root's keys after "$schema" and "title", and "definitions" is added last.
  out.update(schema);
  out["definitions"] = definitions;
  return out.dump(2) + "\n";
}

}  // namespace orvane_builder::kimage
