#pragma once

// A small typed reader over yaml-cpp, shared by KImagefiles and pipeline
// manifests. yaml-cpp parses the text (after a nesting pre-scan, since it
// recurses); the fillers below walk its nodes, check types strictly and
// compose messages such as
//
//   stages.builder.steps[0]: unknown field `rn`, expected one of `run`, ... at
//   line 4 column 7
//
// Nothing here throws: every yaml-cpp call that can is caught in load().
// Documents and nodes are used by one thread at a time.

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "builder/string_map.hpp"

namespace orvane_builder::kimage {

struct ReadError {
  std::string message;  // complete: key path, problem, position
  // Limits (alias expansion) are reported as they are, never replaced by the
  // message of a failed alternative.
  bool fatal = false;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// Deeper nesting of collections than this is refused before yaml-cpp sees
// the text; no schema of ours comes near it.
inline constexpr std::size_t kMaxNesting = 128;

namespace detail {
struct Context {
  std::string source;
  std::uint64_t visited = 0;
  std::uint64_t budget = 0;
};
}  // namespace detail

class YamlNode;

// One parsed YAML document.
class YamlDocument {
 public:
  // Fails for text without a document ("EOF while parsing a value"), more
  // than one document, too deep nesting and syntax errors.
  static ReadResult<YamlDocument> load(std::string_view text);

  // The top node. The document must outlive it.
  YamlNode root() const;

 private:
  YamlDocument(std::shared_ptr<detail::Context> context, YAML::Node root)
      : context_(std::move(context)), root_(std::move(root)) {}

  std::shared_ptr<detail::Context> context_;
  YAML::Node root_;
};

// A node with its key path. Copies are cheap.
class YamlNode {
 public:
  enum class Kind { empty, null, scalar, sequence, mapping };
  // What a scalar reads as when written plainly: "true" is a boolean, "12" an
  // integer, "1.5" a float; quoted scalars are always strings.
  enum class ScalarType { boolean, integer, floating, string };

  Kind kind() const;
  // Empty (nothing written) or an explicit null (~, null).
  bool is_absent() const {
    const Kind k = kind();
    return k == Kind::empty || k == Kind::null;
  }
  ScalarType scalar_type() const;  // for Kind::scalar
  // The scalar's text as written; "~"/"null" for an explicit null, "" when
  // empty. Empty for collections.
  std::string text() const;

  // Inside an alternative, scalars are only text when they do not read as a
  // number, a boolean or null.
  bool strict() const { return strict_; }
  YamlNode as_strict() const;

  // An error about this node: "path: message at line L column C".
  ReadError error(std::string_view message) const;
  // "invalid type: <what this node is>, expected <expected>".
  ReadError type_error(std::string_view expected) const;
  // Counts this node against the alias-expansion budget.
  ReadResult<void> visit() const;

  // Calls `f(element)` for every element of a sequence, in order.
  ReadResult<void> each_element(
      const std::function<ReadResult<void>(const YamlNode&)>& f) const;
  // Calls `f(key, value)` for every pair of a mapping, in order, repeated
  // keys included. The key node has this node's path; the value has the
  // path extended by the key's text.
  ReadResult<void> each_pair(
      const std::function<ReadResult<void>(const YamlNode& key,
                                           const YamlNode& value)>& f) const;

 private:
  friend class YamlDocument;
  YamlNode(detail::Context* context, YAML::Node node, std::string path,
           bool strict)
      : context_(context),
        node_(std::move(node)),
        path_(std::move(path)),
        strict_(strict) {}

  std::string describe() const;
  std::optional<std::string_view> null_literal() const;

  detail::Context* context_;
  YAML::Node node_;
  std::string path_;
  bool strict_ = false;
  bool is_key_ = false;
  // yaml-cpp marks an empty value at the next token; errors about an empty
  // mapping value point at its key instead.
  std::optional<YAML::Mark> mark_;
};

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
  if (auto v = node.visit(); !v) {
    return std::unexpected(std::move(v).error());
  }
  std::vector<T> out;
  if (node.kind() == YamlNode::Kind::empty) {
    return out;
  }
  if (node.kind() != YamlNode::Kind::sequence) {
    return std::unexpected(node.type_error("a sequence"));
  }
  auto walked =
      node.each_element([&](const YamlNode& item) -> ReadResult<void> {
        auto value = element(item);
        if (!value) {
          return std::unexpected(std::move(value).error());
        }
        out.push_back(std::move(*value));
        return {};
      });
  if (!walked) {
    return std::unexpected(std::move(walked).error());
  }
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
  auto walked = detail::walk_ordered_map(
      node, [&](std::string key, const YamlNode& item) -> ReadResult<void> {
        auto read = value(item);
        if (!read) {
          return std::unexpected(std::move(read).error());
        }
        const auto [it, inserted] = index.emplace(key, out.size());
        if (inserted) {
          out.emplace_back(std::move(key), std::move(*read));
        } else {
          out[it->second].second = std::move(*read);
        }
        return {};
      });
  if (!walked) {
    return std::unexpected(std::move(walked).error());
  }
  return out;
}

// A mapping read as a record with named fields.
struct RecordSpec {
  std::string_view name;                        // "KStep": used in type errors
  std::vector<std::string_view> fields = {};    // in declaration order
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
  auto document = YamlDocument::load(text);
  if (!document) {
    return std::unexpected(std::move(document).error());
  }
  return read_root(document->root());
}

}  // namespace orvane_builder::kimage
