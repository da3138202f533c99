#pragma once

// A small typed reader over YamlNode, shared by KImagefiles and pipeline
// manifests: the fillers walk nodes, check types strictly and compose
// messages with the node's key path and position.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "builder/error.hpp"
#include "builder/kimage/yaml_node.hpp"
#include "builder/string_map.hpp"

namespace orvane_builder::kimage {

// --- Typed fillers ---------------------------------------------------------

// Any scalar as written (strict: not a number, boolean or null).
ReadResult<std::string> read_text(const YamlNode& node);
// Null and empty mean absent; otherwise read_text.
ReadResult<std::optional<std::string>> read_optional_text(const YamlNode& node);
// A YAML boolean: true/True/TRUE, false/False/FALSE.
ReadResult<bool> read_bool(const YamlNode& node);
ReadResult<std::optional<bool>> read_optional_bool(const YamlNode& node);
// A YAML integer between 0 and `max`; `expected` names it in messages.
ReadResult<std::uint64_t> read_unsigned(const YamlNode& node, std::uint64_t max,
                                        std::string_view expected);
// Lists and maps with a default: empty reads as empty, null is an error.
ReadResult<std::vector<std::string>> read_text_list(const YamlNode& node);
ReadResult<StringMap> read_text_map(const YamlNode& node);
// Null and empty mean absent; an empty mapping is present and empty.
ReadResult<std::optional<StringMap>> read_optional_text_map(
    const YamlNode& node);

template <typename T>
ReadResult<std::vector<T>> read_list(
    const YamlNode& node,
    const std::function<ReadResult<T>(const YamlNode&)>& element) {
  ORVANE_TRY_VOID(node.visit());
  std::vector<T> out;
  if (node.kind() == YamlNode::Kind::empty) {
    return out;
  }
  if (node.kind() != YamlNode::Kind::sequence) {
    return std::unexpected(node.type_error("a sequence"));
  }
  const auto each = [&](const YamlNode& item) -> ReadResult<void> {
    ORVANE_TRY_ASSIGN(auto value, element(item));
    out.push_back(std::move(value));
    return {};
  };
  ORVANE_TRY_VOID(node.each_element(each));
  return out;
}

// A mapping with text keys kept in file order; a repeated key keeps the
// position of its first occurrence and the value of its last.
template <typename T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

namespace detail {
ReadResult<void> walk_ordered_map(
    const YamlNode& node,
    const std::function<ReadResult<void>(std::string key,
                                         const YamlNode& value)>& f);
}

template <typename T>
ReadResult<OrderedMap<T>> read_ordered_map(
    const YamlNode& node,
    const std::function<ReadResult<T>(const YamlNode&)>& value) {
  OrderedMap<T> out;
  std::unordered_map<std::string, std::size_t> index;
  const auto each = [&](std::string key,
                        const YamlNode& item) -> ReadResult<void> {
    ORVANE_TRY_ASSIGN(auto read, value(item));
    const auto [it, inserted] = index.emplace(key, out.size());
    if (inserted) {
      out.emplace_back(std::move(key), std::move(read));
    } else {
      out[it->second].second = std::move(read);
    }
    return {};
  };
  ORVANE_TRY_VOID(detail::walk_ordered_map(node, each));
  return out;
}

// What a field (or one form of a two-form value) holds. The readers check
// keys against these tables, and the JSON Schemas for editors are made from
// them (json_schema.hpp), so that the two cannot disagree on a key.
enum class FieldKind {
  text,         // any scalar, taken as written
  strict_text,  // a scalar that reads as neither a number nor a boolean
  boolean,
  count,        // an unsigned 32-bit integer
  port,         // an integer from 0 to 65535
  text_list,
  text_map,
  record,       // the record named by `ref`
  record_list,  // a list of it
  record_map,   // a mapping of names to it, in file order
  forms,        // the two-form value named by `ref`
};

struct Field {
  std::string_view name;
  FieldKind kind = FieldKind::text;
  std::string_view ref = {};
  // Whether an empty value or null is accepted. JSON cannot tell `key:`
  // from `key: ~`, so a field where only the first is accepted counts too.
  bool nullable = true;
  // For a text that must be one of a few words; the reader checks them.
  std::vector<std::string_view> choices = {};
};

// A value of one of two forms, tried in order (read_untagged).
struct FormsSpec {
  std::string_view name;  // "KCommand"
  std::vector<Field> forms;
};

// A mapping read as a record with named fields.
struct RecordSpec {
  std::string_view name;                        // "KStep": used in type errors
  std::vector<Field> fields = {};               // in declaration order
  std::vector<std::string_view> required = {};  // "missing field" when absent
  // Other spellings of a field: (alias, field). Both given count as a
  // duplicate.
  std::vector<std::pair<std::string_view, std::string_view>> aliases = {};
  bool ignore_unknown = false;
};

// Walks `node` (a mapping; empty reads as an empty mapping) and calls
// `on_field(field, value)` once per given key, `field` being the declared
// name (aliases resolved). Unknown, duplicate and missing keys are errors.
ReadResult<void> read_record(
    const YamlNode& node, const RecordSpec& spec,
    const std::function<ReadResult<void>(std::string_view field,
                                         const YamlNode& value)>& on_field);

// Tries each form in order on a strict view of `node`; the first that reads
// wins. When none does: "data did not match any variant of untagged enum
// `enum_name`" at the node.
template <typename T>
ReadResult<T> read_untagged(
    const YamlNode& node, std::string_view enum_name,
    std::initializer_list<std::function<ReadResult<T>(const YamlNode&)>>
        forms) {
  const YamlNode strict = node.as_strict();
  for (const auto& form : forms) {
    auto read = form(strict);
    if (read) {
      return read;
    }
    if (read.error().fatal) {
      return read;
    }
  }
  return std::unexpected(
      node.error("data did not match any variant of untagged enum " +
                 std::string(enum_name)));
}

// Reads the whole text as the record `T` with `read_root`; the convenience
// entry point of both file formats.
template <typename T>
ReadResult<T> read_document(
    std::string_view text,
    const std::function<ReadResult<T>(const YamlNode&)>& read_root) {
  ORVANE_TRY_ASSIGN(auto document, YamlDocument::load(text));
  return read_root(document.root());
}

}  // namespace orvane_builder::kimage
